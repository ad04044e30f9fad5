#include "Overlay/TextInputKeyablePanel.h"

namespace mirelo {

TextInputKeyablePanel::TextInputKeyablePanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    // Qt would ask for activation with the time of the last event it saw, which the X
    // server refuses once the user has clicked elsewhere; KeyboardFocus does it instead.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(QStringLiteral("Mirelo typed question"));
}

TextInputKeyablePanel::~TextInputKeyablePanel() = default;

void TextInputKeyablePanel::setContentView(QWidget* content) {
    delete m_content;
    m_content = content;
    if (m_content != nullptr) {
        m_content->setParent(this);
        m_content->setGeometry(rect());
        m_content->show();
    }
}

void TextInputKeyablePanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_content != nullptr) {
        m_content->setGeometry(rect());
    }
}

} // namespace mirelo
