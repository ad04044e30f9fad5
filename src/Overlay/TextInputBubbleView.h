#pragma once

// TextInputBubbleView: what the typed-question panel shows. A one-line field ("ask
// mirelo...") and, only while its text is not blank, a send arrow, in a row on a lime
// rounded rectangle. Return in the field or a click on the arrow submits: the text trimmed
// of white space and line breaks, when not empty, goes first to `onDismiss` and then to
// `onSubmitText`; blank text is ignored. The field keeps its text after a submission; it is
// emptied and given the focus each time the bubble comes on screen.
// Lives on the main thread, inside its panel.

#include <QColor>
#include <QWidget>
#include <functional>

class QAbstractButton;
class QLineEdit;

namespace mirelo {

class TextInputBubbleView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kHorizontalInset = 10;
    static constexpr int kVerticalInset = 6;
    static constexpr int kSpacing = 6;
    static constexpr int kMinimumFieldWidth = 180;
    static constexpr double kCornerRadius = 8;
    static const QString kPlaceholder;

    TextInputBubbleView(std::function<void(const QString&)> onSubmitText, std::function<void()> onDismiss,
                        QWidget* parent = nullptr);
    ~TextInputBubbleView() override;

    void submit();

    QLineEdit& textField() const { return *m_textField; }
    QAbstractButton& sendButton() const { return *m_sendButton; }

    static QColor companionAccentColor();
    static QColor companionTextColor();

protected:
    void paintEvent(QPaintEvent* event) override;
    // The bubble's appearance: empty text, focus in the field.
    void showEvent(QShowEvent* event) override;

private:
    const std::function<void(const QString&)> m_onSubmitText;
    const std::function<void()> m_onDismiss;
    QLineEdit* m_textField = nullptr;
    QAbstractButton* m_sendButton = nullptr;
};

} // namespace mirelo
