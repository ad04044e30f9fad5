#pragma once

// Counts the Escape key presses that reach the objects it is installed on as an event
// filter; it never stops one.

#include <QEvent>
#include <QKeyEvent>
#include <QObject>

namespace mirelo::test {

class EscapeCounter final : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            ++count;
        }
        return false;
    }
};

} // namespace mirelo::test
