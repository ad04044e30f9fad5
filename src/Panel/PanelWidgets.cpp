/*
 * Builds the panel's small hand-drawn widgets and the helpers that make labels, gaps and dividers.
 * PanelButton keeps a PanelButtonLook and uses the same contentSize() for its size hint and its
 * painting, so the space layouts give it matches what it draws. setLook() must ask for new
 * geometry because the look decides that size. StatusDot and PanelSymbolView repaint only when
 * their colour really changes. PanelSpinner moves one spoke per clock tick, and its timer runs
 * only between showEvent and hideEvent.
 */
#include "Panel/PanelWidgets.h"

#include "Overlay/PointerCursorView.h"
#include "Panel/PanelPalette.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace mirelo {

namespace {
// Twelve steps a second over twelve spokes, so one full turn of the spinner takes one second.
constexpr double kSpinnerStepSeconds = 1.0 / 12;
constexpr int kSpinnerSpokes = 12;
} // namespace

QFont panelFont(double pointSize, QFont::Weight weight) {
    QFont font;
    // The panel's sizes are given in points of a 72 dpi scale: one point, one logical pixel.
    font.setPixelSize(int(std::lround(pointSize)));
    font.setWeight(weight);
    return font;
}

void setPanelLabelColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    // Both text roles are set, so the colour holds whichever role the label's style paints text
    // with.
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}

QLabel* makePanelLabel(const QString& text, double pointSize, QFont::Weight weight, const QColor& color,
                       bool wraps, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text, so markup characters in `text` show as written instead of being read as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(panelFont(pointSize, weight));
    setPanelLabelColor(label, color);
    // A wrapping label keeps the height-for-width its policy gets from the wrapping: its
    // height is that of its lines at the width it is given, not at a narrower guess.
    label->setWordWrap(wraps);
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    return label;
}

QWidget* makeFixedGap(int height, QWidget* parent) {
    auto* gap = new QWidget(parent);
    gap->setFixedHeight(height);
    // A fixed vertical policy keeps layouts from stretching the gap past `height`.
    gap->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return gap;
}

QWidget* makePanelDivider(QWidget* parent) {
    auto* divider = new QWidget(parent);
    divider->setFixedHeight(1);
    // Auto-fill paints the Window palette colour set below over the widget's one-pixel height,
    // which is what makes the divider visible.
    divider->setAutoFillBackground(true);
    QPalette palette = divider->palette();
    palette.setColor(QPalette::Window, PanelPalette::border());
    divider->setPalette(palette);
    return divider;
}

PanelButton::PanelButton(PanelButtonLook look, QWidget* parent)
    : QAbstractButton(parent)
    , m_look(std::move(look)) {
    setText(m_look.text);
    setFocusPolicy(Qt::NoFocus);
    // An expanding button takes whatever width its layout offers, and paintEvent centres the
    // content in it.
    setSizePolicy(m_look.fillsWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    PointerCursorView::attach(*this);
}

void PanelButton::setLook(PanelButtonLook look) {
    m_look = std::move(look);
    setText(m_look.text);
    // The new text, font, padding or fixed size can change sizeHint(), so layouts must ask again
    // before the repaint.
    updateGeometry();
    update();
}

QSizeF PanelButton::contentSize() const {
    const QFontMetricsF metrics(m_look.font);
    double width = m_look.text.isEmpty() ? 0 : metrics.horizontalAdvance(m_look.text);
    double height = m_look.text.isEmpty() ? 0 : metrics.height();
    if (m_look.symbol) {
        // Spacing is added only when there is text to separate. Text 40 wide and 14 high with an
        // 11-point symbol and spacing 2 gives 53 by 14; the symbol alone gives 11 by 11.
        width += m_look.symbolSize + (m_look.text.isEmpty() ? 0 : m_look.spacing);
        height = std::max(height, m_look.symbolSize);
    }
    return {width, height};
}

QSize PanelButton::sizeHint() const {
    if (m_look.fixedSize) {
        // A fixed size wins outright: padding and content are ignored.
        return m_look.fixedSize->toSize();
    }
    const QSizeF content = contentSize();
    return QSizeF(content.width() + 2 * m_look.horizontalPadding,
                  content.height() + 2 * m_look.verticalPadding)
        .toSize()
        .expandedTo(QSize(1, 1));
}

void PanelButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    // A stroke is centred on the path's edge, so insetting by half its width keeps all of it
    // inside rect(). A 2-wide stroke would otherwise lose 1 pixel on each side.
    const double inset = m_look.strokeWidth / 2;
    const QRectF shapeRect = bounds.adjusted(inset, inset, -inset, -inset);
    QPainterPath shape;
    switch (m_look.shape) {
    case PanelButtonLook::Shape::none:
        break;
    case PanelButtonLook::Shape::roundedRect:
        shape.addRoundedRect(shapeRect, m_look.cornerRadius, m_look.cornerRadius);
        break;
    case PanelButtonLook::Shape::capsule:
        // A radius of half the height turns the short ends into semicircles.
        shape.addRoundedRect(shapeRect, shapeRect.height() / 2, shapeRect.height() / 2);
        break;
    case PanelButtonLook::Shape::circle: {
        // The shorter side, centred, keeps the circle round on a button that is not square.
        const double side = std::min(shapeRect.width(), shapeRect.height());
        shape.addEllipse(QRectF(shapeRect.center() - QPointF(side / 2, side / 2), QSizeF(side, side)));
        break;
    }
    }
    // Shape::none leaves the path empty, so nothing is filled or stroked.
    if (!shape.isEmpty()) {
        painter.fillPath(shape, m_look.fill);
        if (m_look.strokeWidth > 0) {
            painter.strokePath(shape, QPen(m_look.stroke, m_look.strokeWidth));
        }
    }

    const QSizeF content = contentSize();
    // Starts where the content is centred, and each piece drawn moves x past itself. With bounds
    // 80 wide and content 53 wide, x starts at 13.5.
    double x = bounds.center().x() - content.width() / 2;
    const double centreY = bounds.center().y();
    const auto drawSymbol = [&] {
        drawPanelSymbol(painter, *m_look.symbol,
                        QRectF(x, centreY - m_look.symbolSize / 2, m_look.symbolSize, m_look.symbolSize),
                        m_look.symbolColor, m_look.symbolWeight);
        // Adds spacing even after a trailing symbol, but x is not read after that, so it has no
        // effect there.
        x += m_look.symbolSize + m_look.spacing;
    };
    if (m_look.symbol && !m_look.symbolTrailing) {
        drawSymbol();
    }
    if (!m_look.text.isEmpty()) {
        const QFontMetricsF metrics(m_look.font);
        painter.setFont(m_look.font);
        painter.setPen(m_look.textColor);
        const double width = metrics.horizontalAdvance(m_look.text);
        painter.drawText(QRectF(x, centreY - metrics.height() / 2, width + 1, metrics.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, m_look.text);
        x += width + m_look.spacing;
    }
    if (m_look.symbol && m_look.symbolTrailing) {
        drawSymbol();
    }
}

StatusDot::StatusDot(QWidget* parent)
    : QWidget(parent) {
    // Pins the widget to its 16 by 16 hint, so layouts can neither grow nor shrink the dot.
    setFixedSize(sizeHint());
}

void StatusDot::setColor(const QColor& color) {
    if (m_color != color) {
        m_color = color;
        update();
    }
}

QSize StatusDot::sizeHint() const {
    // The 8-point dot with room for its 4-point glow on every side.
    return {16, 16};
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    // The gradient's radius of 8 reaches the edge of the 16 by 16 widget. It is 60% opaque out to
    // half that radius and fades to transparent at the edge, and the solid dot of radius 4 covers
    // the inner half.
    QRadialGradient glow(centre, 8);
    QColor glowColor = m_color;
    glowColor.setAlphaF(0.6f);
    glow.setColorAt(0.5, glowColor);
    glowColor.setAlphaF(0);
    glow.setColorAt(1.0, glowColor);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(centre, 8, 8);
    painter.setBrush(m_color);
    painter.drawEllipse(centre, 4, 4);
}

PanelSymbolView::PanelSymbolView(PanelSymbol symbol, double pointSize, double slotWidth, QWidget* parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_pointSize(pointSize) {
    // Both sides round up: a 10.5-point symbol gets an 11-pixel-high view and is drawn centred in
    // it.
    setFixedSize(int(std::ceil(slotWidth)), int(std::ceil(pointSize)));
}

void PanelSymbolView::setColor(const QColor& color) {
    if (m_color != color) {
        m_color = color;
        update();
    }
}

void PanelSymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPointF centre = QRectF(rect()).center();
    drawPanelSymbol(
        painter, m_symbol,
        QRectF(centre - QPointF(m_pointSize / 2, m_pointSize / 2), QSizeF(m_pointSize, m_pointSize)),
        m_color);
}

PanelSpinner::PanelSpinner(QWidget* parent)
    : QWidget(parent) {
    setFixedSize(sizeHint());
}

void PanelSpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A repeating timer is scheduled on each show and kept in m_timer, so hideEvent can cancel it.
    m_timer = Clock::current().scheduleRepeating(kSpinnerStepSeconds, [this] {
        // Wraps from 11 back to 0.
        m_step = (m_step + 1) % kSpinnerSpokes;
        update();
    });
}

void PanelSpinner::hideEvent(QHideEvent* event) {
    // Cancelled on hide, so a hidden spinner neither steps nor asks for repaints.
    m_timer.cancel();
    QWidget::hideEvent(event);
}

void PanelSpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(QRectF(rect()).center());
    for (int spoke = 0; spoke < kSpinnerSpokes; ++spoke) {
        QColor color = PanelPalette::textSecondary();
        // Age counts the steps since this spoke was the current one; adding kSpinnerSpokes keeps
        // the left side of % non-negative. At step 3, spoke 1 has age 2 and alpha 1 − 2/12 ≈ 0.83,
        // while spoke 4 has age 11 and alpha 1/12.
        const int age = (m_step - spoke + kSpinnerSpokes) % kSpinnerSpokes;
        color.setAlphaF(float(1.0 - age / double(kSpinnerSpokes)));
        painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
        // The spoke runs from radius 3.5 to 7, and with the round cap it reaches 7.8, inside the
        // widget's half-size of 8.
        painter.drawLine(QPointF(0, -3.5), QPointF(0, -7));
        // Each turn is 30 degrees, so after twelve spokes the painter is back where it started.
        painter.rotate(360.0 / kSpinnerSpokes);
    }
}

} // namespace mirelo
