/*
 * Builds the bubble as a transparent widget that holds a frameless line edit and a hand-drawn
 * arrow button in one row. It paints the rounded rectangle itself and routes Return and arrow
 * clicks through submit. The field's text decides whether the arrow shows, and showing the bubble
 * resets the field.
 */
#include "Overlay/TextInputBubbleView.h"

#include "Overlay/CompanionBubbleStyle.h"
#include "Overlay/PointerCursorView.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>

namespace mirelo {

namespace {

// The fill and border opacities apply to the accent colour; the border width is in points and also
// sets how far the rectangle is inset.
constexpr double kFillOpacity = 0.96;
constexpr double kBorderOpacity = 0.75;
constexpr double kBorderWidth = 0.8;
// Applied on top of the text colour's own alpha for the arrow's strokes.
constexpr double kArrowOpacity = 0.7;

// The send button's label, drawn plainly without a bezel: an upward arrow in bold strokes.
class SendArrowButton final : public QAbstractButton {
public:
    explicit SendArrowButton(QWidget* parent)
        : QAbstractButton(parent) {
        // NoFocus keeps the keyboard in the field when the arrow is clicked.
        setFocusPolicy(Qt::NoFocus);
    }
    // Leaves room around the 10-point shaft and 8-point-wide head drawn about the centre, with the
    // 1.8 pen.
    QSize sizeHint() const override { return {12, 14}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor colour = TextInputBubbleView::companionTextColor();
        // A pressed plain button dims its label.
        colour.setAlphaF(colour.alphaF() * kArrowOpacity * (isDown() ? 0.5 : 1.0));
        QPen pen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        const QPointF centre = QRectF(rect()).center();
        const QPointF tip(centre.x(), centre.y() - 5);
        // A shaft runs from 5 below the centre to the tip 5 above it, then two barbs meet at the
        // tip, each starting 4 to one side and 4 below.
        QPainterPath arrow;
        arrow.moveTo(centre.x(), centre.y() + 5);
        arrow.lineTo(tip);
        arrow.moveTo(centre.x() - 4, tip.y() + 4);
        arrow.lineTo(tip);
        arrow.lineTo(centre.x() + 4, tip.y() + 4);
        painter.drawPath(arrow);
    }
};

} // namespace

const QString TextInputBubbleView::kPlaceholder = QStringLiteral("ask mirelo...");

TextInputBubbleView::TextInputBubbleView(std::function<void(const QString&)> onSubmitText,
                                         std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent)
    , m_onSubmitText(std::move(onSubmitText))
    , m_onDismiss(std::move(onDismiss)) {
    // Translucent, so the corners outside the rounded rectangle show what lies behind.
    setAttribute(Qt::WA_TranslucentBackground);

    m_textField = new QLineEdit(this);
    m_textField->setFrame(false);
    m_textField->setPlaceholderText(kPlaceholder);
    m_textField->setMinimumWidth(kMinimumFieldWidth);
    QFont font;
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    m_textField->setFont(font);
    QPalette palette = m_textField->palette();
    // A transparent base lets the bubble's fill show through the field.
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, companionTextColor());
    QColor placeholder = companionTextColor();
    placeholder.setAlphaF(0.45);
    palette.setColor(QPalette::PlaceholderText, placeholder);
    m_textField->setPalette(palette);

    m_sendButton = new SendArrowButton(this);
    PointerCursorView::attach(*m_sendButton);
    // Hidden until the text is not blank; the textChanged connection below shows it.
    m_sendButton->hide();

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kHorizontalInset, kVerticalInset, kHorizontalInset, kVerticalInset);
    row->setSpacing(kSpacing);
    // Stretch 1 gives the field all the spare width, while the arrow keeps its size hint.
    row->addWidget(m_textField, 1, Qt::AlignVCenter);
    row->addWidget(m_sendButton, 0, Qt::AlignVCenter);

    connect(m_textField, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_sendButton->setVisible(!text.trimmed().isEmpty()); });
    connect(m_textField, &QLineEdit::returnPressed, this, &TextInputBubbleView::submit);
    connect(m_sendButton, &QAbstractButton::clicked, this, &TextInputBubbleView::submit);
}

TextInputBubbleView::~TextInputBubbleView() = default;

QColor TextInputBubbleView::companionAccentColor() {
    return CompanionBubbleStyle::cursorColor();
}

QColor TextInputBubbleView::companionTextColor() {
    return CompanionBubbleStyle::textColor();
}

void TextInputBubbleView::submit() {
    // White space and line breaks at both ends go.
    const QString question = m_textField->text().trimmed();
    if (question.isEmpty()) {
        return;
    }
    // Because dismissal comes first, the panel manager's callback has already hidden the panel and
    // handed the keyboard back when the text goes on.
    m_onDismiss();
    m_onSubmitText(question);
}

void TextInputBubbleView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Clearing emits textChanged, which hides the arrow again.
    m_textField->clear();
    m_textField->setFocus();
}

void TextInputBubbleView::paintEvent(QPaintEvent*) {
    // The bubble fills its window, so a glow around it would fall outside the window and is
    // not drawn.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double half = kBorderWidth / 2;
    QPainterPath shape;
    // Inset by half the border width (0.4 points), so the stroke, which is centred on the path,
    // stays inside the widget.
    shape.addRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), kCornerRadius, kCornerRadius);
    QColor fill = companionAccentColor();
    fill.setAlphaF(kFillOpacity);
    painter.fillPath(shape, fill);
    QColor border = companionAccentColor();
    border.setAlphaF(kBorderOpacity);
    painter.strokePath(shape, QPen(border, kBorderWidth));
}

} // namespace mirelo
