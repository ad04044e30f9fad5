// The floor for the program at rest: a Qt program that does nothing but wake every 1.5 s, as the
// program's permission poll does. What one wake-up costs depends on the machine (on a virtual
// machine the switch in and out of the thread costs more than the work), so idle-bench measures
// this beside the program in the same run.

#include <QApplication>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTimer tick;
    tick.setInterval(1500);
    QObject::connect(&tick, &QTimer::timeout, &app, [] {});
    tick.start();
    return QApplication::exec();
}
