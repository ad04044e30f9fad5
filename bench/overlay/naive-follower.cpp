// The reference the overlay benchmark measures the companion against: the naive way to have
// something follow the pointer. A small translucent window, above everything and invisible to
// the mouse, painted once with a dot and moved after the pointer on every tick of a 60 Hz
// timer, whether the pointer moved or not. Prints "ready" once it is shown.

#include <QApplication>
#include <QCursor>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace {

class Dot : public QWidget {
public:
    Dot() {
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                       Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput |
                       Qt::WindowDoesNotAcceptFocus);
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        resize(64, 64);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(50, 130, 255, 90));
        painter.drawEllipse(QPointF(32, 32), 20, 20);
        painter.setBrush(QColor(50, 130, 255));
        painter.drawEllipse(QPointF(32, 32), 6.5, 6.5);
    }
};

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    Dot dot;
    dot.move(QCursor::pos());
    dot.show();
    QTimer follow;
    follow.setInterval(16);
    QObject::connect(&follow, &QTimer::timeout, &dot, [&dot] { dot.move(QCursor::pos() + QPoint(3, -7)); });
    follow.start();
    QTimer::singleShot(500, [] {
        std::printf("ready 1 window\n");
        std::fflush(stdout);
    });
    return QApplication::exec();
}
