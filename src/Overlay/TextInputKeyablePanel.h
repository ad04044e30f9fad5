#pragma once

// The typed-question panel's window: frameless, transparent, without shadow, kept above
// other windows, on every workspace and over full-screen windows. The window manager does
// not manage it (so it follows the pointer without the manager's say and never activates
// the program); it can still take the keyboard, which KeyboardFocus gives it.
// Lives on the main thread.

#include <QWidget>

namespace mirelo {

class TextInputKeyablePanel : public QWidget {
    Q_OBJECT

public:
    explicit TextInputKeyablePanel(QWidget* parent = nullptr);
    ~TextInputKeyablePanel() override;

    // Makes `content` (the panel takes it) fill the panel.
    void setContentView(QWidget* content);
    QWidget* contentView() const { return m_content; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* m_content = nullptr;
};

} // namespace mirelo
