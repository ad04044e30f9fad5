// The overlay on the headless desktop (two monitors, openbox, picom): one window per
// monitor over exactly its geometry, made again when the monitors change, clicks through to
// the window beneath, the focus left alone, the compositor decides whether it shows (it hides
// when the compositor stops and shows again when it starts), the companion leaves nothing
// behind where it moved, the sprite window it draws in, a screen locker kept above it, and
// the pointer read from X.

#include "Overlay/BlueCursorView.h"
#include "Overlay/BlueCursorWidget.h"
#include "Overlay/OverlayWindow.h"
#include "Overlay/OverlayWindowManager.h"
#include "OverlayTestSupport.h"
#include "Platform/BareXServer.h"
#include "Platform/GlobalCoordinates.h"
#include "Platform/Linux/X11CompositingMonitor.h"
#include "Platform/Linux/X11PointerTracker.h"
#include "Platform/Linux/X11ScreenLayout.h"
#include "Platform/Linux/X11SpriteWindows.h"
#include "Platform/Linux/X11WindowBackground.h"
#include "Platform/Linux/X11WindowStacking.h"
#include "Support/VirtualClock.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

using namespace mirelo;
using namespace mirelo::test;

namespace {

QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

struct XWindowState {
    QRect geometry;
    bool viewable = false;
    bool overrideRedirect = false;
};

XWindowState xWindowState(WId window) {
    const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)});
    const auto number = [&info](const QString& label) {
        const auto match =
            QRegularExpression(QRegularExpression::escape(label) + QStringLiteral(":\\s+(-?\\d+)"))
                .match(info);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    return {QRect(number(QStringLiteral("Absolute upper-left X")),
                  number(QStringLiteral("Absolute upper-left Y")), number(QStringLiteral("Width")),
                  number(QStringLiteral("Height"))),
            info.contains(QStringLiteral("Map State: IsViewable")),
            info.contains(QStringLiteral("Override Redirect State: yes"))};
}

// The root's children, bottom to top.
QList<WId> stackingOrder() {
    QList<WId> order;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        if (auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr)) {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
                order.append(children[i]);
            }
            std::free(tree);
        }
    }
    xcb_disconnect(connection);
    return order;
}

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    xcb_atom_t atom = XCB_ATOM_NONE;
    if (auto* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
            nullptr)) {
        atom = reply->atom;
        std::free(reply);
    }
    return atom;
}

// Whether the window manager has handled everything the X server saw before the call: asked
// for the frame extents of a window of ours, it answers after all earlier events, and what it
// did for those reached the server before its answer.
bool windowManagerCaughtUp() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t frameExtents = internAtom(connection, "_NET_FRAME_EXTENTS");
    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = window;
    request.type = internAtom(connection, "_NET_REQUEST_FRAME_EXTENTS");
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&request));
    xcb_flush(connection);
    const bool answered = QTest::qWaitFor([&] {
        auto* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, frameExtents, XCB_ATOM_CARDINAL, 0, 4),
            nullptr);
        const bool present = reply != nullptr && xcb_get_property_value_length(reply) > 0;
        std::free(reply);
        return present;
    });
    xcb_disconnect(connection);
    return answered;
}

// Moves the pointer as a mouse does: XTest motion, which the X server reports as raw motion
// (xdotool's absolute moves are warps, which it does not report).
void movePointer(QPoint to) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
                            static_cast<int16_t>(to.x()), static_cast<int16_t>(to.y()), 0);
        // Answered once the motion is processed.
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    xcb_disconnect(connection);
}

// A monitor of the test desktop as xrandr sets it.
struct Monitor {
    QString name;
    QRect rect;
};

QString xrandrGeometry(const QRect& rect) {
    // About 96 dots per inch; only the pixels matter here.
    const auto millimetres = [](int pixels) { return QString::number(pixels * 254 / 960); };
    return QStringLiteral("%1/%2x%3/%4+%5+%6")
        .arg(rect.width())
        .arg(millimetres(rect.width()))
        .arg(rect.height())
        .arg(millimetres(rect.height()))
        .arg(rect.x())
        .arg(rect.y());
}

// Replaces the X screen's monitors with `monitors`, the first holding its output (Xvfb's
// "screen") and marked primary, as docking or a new resolution does while programs run.
void setMonitors(const QList<Monitor>& monitors) {
    const QStringList listed =
        run(QStringLiteral("xrandr"), {QStringLiteral("--listmonitors")}).split(QLatin1Char('\n'));
    for (const QString& line : listed.mid(1)) {
        const QStringList words = line.simplified().split(QLatin1Char(' '));
        if (words.size() >= 2) {
            run(QStringLiteral("xrandr"), {QStringLiteral("--delmonitor"), words.at(1).section(QLatin1Char('*'), -1)
                                                                                  .section(QLatin1Char('+'), -1)});
        }
    }
    QString output = QStringLiteral("screen");
    QString primary = QStringLiteral("*");
    for (const Monitor& monitor : monitors) {
        run(QStringLiteral("xrandr"),
            {QStringLiteral("--setmonitor"), primary + monitor.name, xrandrGeometry(monitor.rect), output});
        output = QStringLiteral("none");
        primary.clear();
    }
}

// Qt's screens, the primary marked, for a failure message.
QString describeScreens() {
    QStringList screens;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect geometry = screen->geometry();
        screens.append(QStringLiteral("%1%2 %3x%4+%5+%6")
                           .arg(screen == QGuiApplication::primaryScreen() ? QStringLiteral("*") : QString(),
                                screen->name())
                           .arg(geometry.width())
                           .arg(geometry.height())
                           .arg(geometry.x())
                           .arg(geometry.y()));
    }
    return screens.join(QStringLiteral(", "));
}

// Tinted by the companion's lime: green above red and well above blue, as the dot and its
// ring are, and its glow down to about a tenth of its strength over the grey desktop; no
// other window of the test desktop is.
bool isCompanionColoured(QRgb pixel) {
    return qGreen(pixel) - qRed(pixel) >= 4 && qGreen(pixel) - qBlue(pixel) >= 16;
}

// The whole X screen (every monitor) as composited, in root coordinates.
QImage rootScreenshot() {
    QScreen* primary = QGuiApplication::primaryScreen();
    const QRect all = primary->virtualGeometry();
    return primary->grabWindow(0, all.x(), all.y(), all.width(), all.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

QString focusedXWindow() {
    return run(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")});
}

// The compositor of this desktop (the one whose DISPLAY is ours): its process id and command
// line, found in /proc; none when it is not running.
struct Compositor {
    qint64 pid = 0;
    QStringList command;
};

Compositor runningCompositor() {
    const QByteArray ours = "DISPLAY=" + qgetenv("DISPLAY");
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& pid : processes) {
        QFile name(QStringLiteral("/proc/%1/comm").arg(pid));
        if (!name.open(QIODevice::ReadOnly) || name.readAll().trimmed() != "picom") {
            continue;
        }
        QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!environment.open(QIODevice::ReadOnly) || !environment.readAll().split('\0').contains(ours) ||
            !commandLine.open(QIODevice::ReadOnly)) {
            continue;
        }
        Compositor found{pid.toLongLong(), {}};
        for (const QByteArray& argument : commandLine.readAll().split('\0')) {
            if (!argument.isEmpty()) {
                found.command.append(QString::fromLocal8Bit(argument));
            }
        }
        return found;
    }
    return {};
}

// A plain window in one colour, managed by the window manager, beneath the overlay.
class ColouredWindow : public QWidget {
public:
    ColouredWindow(const QRect& geometry, QColor colour) {
        QPalette palette;
        palette.setColor(QPalette::Window, colour);
        setPalette(palette);
        setAutoFillBackground(true);
        setGeometry(geometry);
    }
};

class ClickTarget : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        QWidget::mousePressEvent(event);
    }
};

} // namespace

class OverlayDesktopTests : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<testing::FakeCompanionOverlayState> m_companion;
    std::unique_ptr<X11PointerTracker> m_pointer;
    X11ScreenLayout m_screens;
    X11CompositingMonitor m_compositing;
    std::unique_ptr<X11WindowStacking> m_stacking;
    X11WindowBackground m_background;
    X11SpriteWindows m_spriteWindows;
    std::unique_ptr<OverlayWindowManager> m_manager;

    void showOverlayAndWait() {
        m_manager->showOverlay(*m_companion);
        for (auto* window : m_manager->overlayWindows()) {
            QTRY_VERIFY(xWindowState(window->winId()).viewable);
        }
    }

private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("MIRELO_TEST_DESKTOP")) {
            QSKIP("needs the headless desktop (MIRELO_TEST_DESKTOP)");
        }
    }

    void init() {
        m_companion = std::make_unique<testing::FakeCompanionOverlayState>();
        m_pointer = std::make_unique<X11PointerTracker>();
        m_stacking = std::make_unique<X11WindowStacking>();
        m_manager = std::make_unique<OverlayWindowManager>(m_screens, *m_pointer, m_compositing, *m_stacking,
                                                           m_background, m_spriteWindows);
    }

    void cleanup() {
        m_manager.reset();
        m_stacking.reset();
        m_pointer.reset();
        m_companion.reset();
    }

    void oneOverlayWindowCoversEachMonitor() {
        const QList<QScreen*> screens = QGuiApplication::screens();
        QCOMPARE(screens.size(), 2);
        showOverlayAndWait();
        const QList<OverlayWindow*> windows = m_manager->overlayWindows();
        QCOMPARE(windows.size(), 2);
        const QList<QRect> monitors{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(screens.at(i)->geometry(), monitors.at(i));
            const XWindowState state = xWindowState(windows.at(i)->winId());
            QCOMPARE(state.geometry, monitors.at(i));
            QVERIFY(state.overrideRedirect);
        }
    }

    void companionIsDrawnBesideThePointerOnItsMonitor() {
        showOverlayAndWait();
        // The screen as composited, around where the companion trails a pointer at `pointer`.
        const auto limeBeside = [](QPoint pointer) {
            const QPoint companion = pointer + QPoint(35, 25);
            QScreen* screen = QGuiApplication::screenAt(companion);
            const QPoint local = companion - screen->geometry().topLeft();
            const QImage image = screen->grabWindow(0, local.x() - 2, local.y() - 2, 5, 5).toImage();
            const QColor center = image.pixelColor(2, 2);
            return center.green() > 230 && center.red() > 185 && center.blue() < 140;
        };
        const QList<QPoint> pointers{{2500, 500}, {600, 400}};
        for (const QPoint pointer : pointers) {
            movePointer(pointer);
            // Judged on one screenshot: a check taken again could land on another frame.
            QVERIFY2(QTest::qWaitFor([&] { return limeBeside(pointer); }, 30000),
                     "the companion was not drawn beside the pointer");
        }
        QVERIFY(!limeBeside(pointers.first()));
    }

    // The companion's window moves with it, in jumps where the pointer jumps, and is held
    // inside its monitor near the edges: wherever it went, the screen must show the companion
    // only where it is now.
    void companionLeavesNothingBehindWhereItMoved() {
        const QPoint rest(960, 540);
        movePointer(rest);
        QTRY_COMPARE(m_pointer->globalLocation(),
                     globalPointFromTopLeft(QPointF(rest), primaryScreenHeight()));
        // No welcome: only the companion itself is drawn.
        m_manager->setHasShownOverlayBefore(true);
        showOverlayAndWait();
        // The first monitor's companion; the first monitor's view space is root coordinates.
        const BlueCursorWidget& widget = *m_manager->overlayWindows().first()->contentWidget();
        // Drawn in a window of its own, from pictures the X server keeps.
        QVERIFY(widget.drawsInOwnWindow());
        const auto paintsCompanionAt = [&widget](QPointF dot) {
            const BlueCursorFrame& frame = widget.paintedFrame();
            return frame.dotPosition == dot && frame.dotOpacity == 1 && frame.dotScale == 1 &&
                   frame.bubbles.empty();
        };
        const QPointF restingDot = QPointF(rest) + BlueCursorView::kCursorOffset;
        QVERIFY(QTest::qWaitFor([&] { return paintsCompanionAt(restingDot); }, 30000));

        // Along the top, down the right side, back along the bottom, up the left side
        // (the companion's window held inside the monitor there) and across. The top row is
        // row 1: row 0 is the monitor's upper edge in global coordinates, outside its frame.
        const QList<QPoint> path{{0, 1},      {640, 1},     {1280, 1},    {1880, 1},   {1880, 360},
                                 {1880, 720}, {1880, 1050}, {1280, 1050}, {640, 1050}, {0, 1050},
                                 {0, 720},    {0, 360},     {480, 270},   {1440, 810}, rest};
        for (const QPoint pointer : path) {
            movePointer(pointer);
            QVERIFY2(QTest::qWaitFor(
                         [&] { return paintsCompanionAt(QPointF(pointer) + BlueCursorView::kCursorOffset); },
                         30000),
                     qPrintable(QStringLiteral("the companion did not follow the pointer to %1, %2")
                                    .arg(pointer.x())
                                    .arg(pointer.y())));
        }

        // Judged on one screenshot per look: the companion drawn where it rests, and nothing
        // in its colour anywhere else.
        const QRegion finalPlace = BlueCursorWidget::paintedRegion(widget.paintedFrame());
        QString problem;
        const bool clean = QTest::qWaitFor(
            [&] {
                const QImage screen = rootScreenshot();
                if (!isCompanionColoured(screen.pixel(restingDot.toPoint()))) {
                    problem = QStringLiteral("the companion is not drawn where it rests");
                    return false;
                }
                for (int y = 0; y < screen.height(); ++y) {
                    const auto* line = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
                    for (int x = 0; x < screen.width(); ++x) {
                        if (isCompanionColoured(line[x]) && !finalPlace.contains(QPoint(x, y))) {
                            problem = QStringLiteral("left behind at %1, %2").arg(x).arg(y);
                            return false;
                        }
                    }
                }
                return true;
            },
            30000);
        QVERIFY2(clean, qPrintable(problem));
    }

    // The X server's sprite window by itself: pictures where they are placed, at their
    // opacity, clipped to the painted region; a region painted without them cleared; the
    // pixels go with the window when it moves, and nothing stays where it was; what the X
    // server clears is reported for painting again.
    void spriteWindowShowsPicturesWhereTheyArePlacedAndNothingElsewhere() {
        OverlayWindow host(QGuiApplication::primaryScreen()->geometry());
        m_background.clearUncoveredToTransparent(quintptr(host.winId()));
        std::unique_ptr<SpriteWindow> window = m_spriteWindows.create(quintptr(host.winId()));
        QVERIFY(window != nullptr);
        host.orderFront();
        QTRY_VERIFY(xWindowState(host.winId()).viewable);
        const QImage desktop = rootScreenshot();

        QImage red(40, 40, QImage::Format_ARGB32_Premultiplied);
        red.fill(QColor(255, 0, 0));
        const SpriteWindow::Picture picture = window->addPicture(red);
        QVERIFY(picture != 0);
        const QRect first(100, 100, 200, 100);
        window->setGeometry(first);
        window->paint(QRect(QPoint(), first.size()), {{picture, {10, 10}, 1}, {picture, {100, 10}, 0.5}});

        // What the screen should show at `point`: the desktop, or red over it at `opacity`.
        struct Expected {
            QPoint point;
            double opacity;
        };
        QString problem;
        const auto screenShows = [&](const QList<Expected>& expected) {
            return QTest::qWaitFor(
                [&] {
                    const QImage screen = rootScreenshot();
                    for (const Expected& e : expected) {
                        const QRgb under = desktop.pixel(e.point);
                        const QRgb shown = screen.pixel(e.point);
                        const double red = e.opacity * 255 + (1 - e.opacity) * qRed(under);
                        const double green = (1 - e.opacity) * qGreen(under);
                        if (std::abs(qRed(shown) - red) > 3 || std::abs(qGreen(shown) - green) > 3) {
                            problem = QStringLiteral("at %1, %2: %3 where %4 was expected")
                                          .arg(e.point.x())
                                          .arg(e.point.y())
                                          .arg(shown, 8, 16)
                                          .arg(qRgb(int(red), int(green), qBlue(under)), 8, 16);
                            return false;
                        }
                    }
                    return true;
                },
                30000);
        };
        QVERIFY2(screenShows(
                     {{{115, 115}, 1}, {{149, 149}, 1}, {{151, 130}, 0}, {{220, 130}, 0.5}, {{105, 105}, 0}}),
                 qPrintable(problem));

        // The left 30 pixels painted again with the first picture only: it shows there and
        // not beyond (the rest keeps what it showed); then a region painted with nothing.
        window->paint(QRect(0, 0, 200, 100), {});
        window->paint(QRect(0, 0, 30, 100), {{picture, {10, 10}, 1}});
        QVERIFY2(screenShows({{{115, 115}, 1}, {{135, 115}, 0}, {{220, 130}, 0}}), qPrintable(problem));
        window->paint(QRect(0, 0, 200, 100), {{picture, {100, 10}, 1}});
        QVERIFY2(screenShows({{{115, 115}, 0}, {{220, 130}, 1}}), qPrintable(problem));

        // Moved: the square with it, nothing where it was.
        window->setGeometry(first.translated(400, 300));
        QVERIFY2(screenShows({{{220, 130}, 0}, {{620, 430}, 1}}), qPrintable(problem));

        // The host unmapped and mapped again: the X server clears the window and says which
        // part, and what is painted there again shows.
        QRegion exposed;
        window->setExposeHandler([&](const QRegion& region) {
            exposed += region;
            window->paint(region, {{picture, {100, 10}, 1}});
        });
        host.hide();
        QTRY_VERIFY(!xWindowState(host.winId()).viewable);
        host.show();
        QTRY_COMPARE(exposed, QRegion(0, 0, first.width(), first.height()));
        QVERIFY2(screenShows({{{620, 430}, 1}}), qPrintable(problem));
        window->removePicture(picture);
        window.reset();
        QVERIFY2(screenShows({{{620, 430}, 0}}), qPrintable(problem));
    }

    // The monitors change while the companion is shown: the primary's height, an undock that
    // leaves one monitor at the origin, a monitor plugged in (which brings back the desktop's
    // own two). After each change there is one mapped overlay window per monitor and no other,
    // and on each monitor the companion is drawn beside the pointer and flies to a pointing
    // there, its place given in the global space of the screens as they are now.
    void theOverlayFollowsTheMonitorsAsTheyChange() {
        const QList<Monitor> docked{{QStringLiteral("A"), QRect(0, 0, 1920, 1080)},
                                    {QStringLiteral("B"), QRect(1920, 0, 1280, 1024)}};
        const auto screensAre = [](const QList<Monitor>& layout) {
            const QList<QScreen*> screens = QGuiApplication::screens();
            if (screens.size() != layout.size()) {
                return false;
            }
            for (int i = 0; i < layout.size(); ++i) {
                if (screens.at(i)->geometry() != layout.at(i).rect) {
                    return false;
                }
            }
            return true;
        };
        // The suites after this one find the desktop's monitors as they were.
        const auto restoreMonitors = qScopeGuard([&] {
            if (!screensAre(docked)) {
                setMonitors(docked);
                static_cast<void>(QTest::qWaitFor([&] { return screensAre(docked); }, 30000));
            }
        });
        const QList<QList<Monitor>> layouts{
            {{QStringLiteral("A900"), QRect(0, 0, 1920, 900)}, docked.at(1)},
            {{QStringLiteral("M"), QRect(0, 0, 1280, 1024)}},
            docked,
        };
        m_companion->setPromptInputMode(PromptInputMode::text);
        m_manager->setHasShownOverlayBefore(true);
        showOverlayAndWait();
        for (const QList<Monitor>& layout : layouts) {
            QList<QPointer<OverlayWindow>> before;
            for (auto* window : m_manager->overlayWindows()) {
                before.append(window);
            }
            setMonitors(layout);
            QTRY_VERIFY2_WITH_TIMEOUT(screensAre(layout), qPrintable(describeScreens()), 30000);
            // The overlay made for these screens (changes reach it on a later turn of the loop).
            const auto overlayIsForTheLayout = [&] {
                const QList<OverlayWindow*> windows = m_manager->overlayWindows();
                if (windows.size() != layout.size()) {
                    return false;
                }
                for (int i = 0; i < layout.size(); ++i) {
                    if (windows.at(i)->contentView()->screenFrame() !=
                        globalRectFromTopLeft(QRectF(layout.at(i).rect), primaryScreenHeight())) {
                        return false;
                    }
                }
                return true;
            };
            QTRY_VERIFY_WITH_TIMEOUT(overlayIsForTheLayout(), 30000);
            QVERIFY(std::all_of(before.begin(), before.end(), [](const auto& window) { return window.isNull(); }));
            const QList<OverlayWindow*> windows = m_manager->overlayWindows();
            for (int i = 0; i < layout.size(); ++i) {
                QTRY_VERIFY(xWindowState(windows.at(i)->winId()).viewable);
                QCOMPARE(xWindowState(windows.at(i)->winId()).geometry, layout.at(i).rect);
            }
            const QList<QWidget*> topLevels = QApplication::topLevelWidgets();
            QCOMPARE(std::count_if(topLevels.begin(), topLevels.end(),
                                   [](QWidget* widget) {
                                       return qobject_cast<OverlayWindow*>(widget) != nullptr &&
                                              widget->isVisible();
                                   }),
                     layout.size());

            for (int i = 0; i < layout.size(); ++i) {
                const QRect monitor = layout.at(i).rect;
                const BlueCursorView& view = *windows.at(i)->contentView();
                const QPoint pointer = monitor.topLeft() + QPoint(300, 200);
                movePointer(pointer);
                const QPointF besidePointer = QPointF(300, 200) + BlueCursorView::kCursorOffset;
                QTRY_VERIFY_WITH_TIMEOUT(view.cursorPosition() == besidePointer && view.isCursorOnThisScreen(),
                                         30000);
                const QPoint drawn = pointer + BlueCursorView::kCursorOffset.toPoint();
                QVERIFY2(QTest::qWaitFor([&] { return isCompanionColoured(rootScreenshot().pixel(drawn)); }, 30000),
                         qPrintable(QStringLiteral("no companion beside the pointer on %1").arg(layout.at(i).name)));

                const double primaryHeight = primaryScreenHeight();
                m_companion->publishPointing(
                    globalPointFromTopLeft(QPointF(monitor.topLeft() + QPoint(100, 100)), primaryHeight),
                    globalRectFromTopLeft(QRectF(monitor), primaryHeight), QStringLiteral("this one"));
                QTRY_VERIFY_WITH_TIMEOUT(view.dovanNavigationMode() == DovanNavigationMode::pointingAtTarget,
                                         30000);
                QCOMPARE(view.cursorPosition(), QPointF(108, 112));
                m_companion->cancelPointing();
                QTRY_VERIFY_WITH_TIMEOUT(!m_companion->detectedElementScreenLocation(), 30000);
            }
        }
    }

    void clicksReachTheWindowBeneath() {
        ClickTarget target;
        target.setGeometry(300, 300, 400, 300);
        target.show();
        QVERIFY(QTest::qWaitForWindowExposed(&target));
        showOverlayAndWait();
        run(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QStringLiteral("500"), QStringLiteral("450")});
        QTRY_COMPARE(QCursor::pos(), QPoint(500, 450));
        run(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("1")});
        QTRY_COMPARE(target.presses, 1);
    }

    void showingTheOverlayKeepsTheFocus() {
        QWidget focused;
        focused.setGeometry(200, 200, 300, 200);
        focused.show();
        QVERIFY(QTest::qWaitForWindowExposed(&focused));
        focused.activateWindow();
        QTRY_COMPARE(focusedXWindow(), QString::number(focused.winId()));
        QTRY_COMPARE(QApplication::activeWindow(), &focused);

        showOverlayAndWait();
        // Whatever the window manager makes of the new windows, it has done by now.
        QVERIFY(windowManagerCaughtUp());
        QCOMPARE(focusedXWindow(), QString::number(focused.winId()));
        QCOMPARE(QApplication::activeWindow(), &focused);
    }

    void aMenuMappedLaterGoesBeneathTheOverlay() {
        showOverlayAndWait();
        // What menus and tooltips are: a window that bypasses the window manager.
        QWidget menu(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        menu.setGeometry(400, 300, 200, 150);
        menu.show();
        QTRY_VERIFY(xWindowState(menu.winId()).viewable);
        QVERIFY(xWindowState(menu.winId()).overrideRedirect);
        const auto overlayAboveMenu = [&] {
            const QList<WId> order = stackingOrder();
            const auto menuIndex = order.indexOf(menu.winId());
            const auto windows = m_manager->overlayWindows();
            return menuIndex >= 0 && std::all_of(windows.begin(), windows.end(), [&](OverlayWindow* window) {
                       return order.indexOf(window->winId()) > menuIndex;
                   });
        };
        // Created after the overlay, the menu starts above it.
        QTRY_VERIFY_WITH_TIMEOUT(overlayAboveMenu(), 30000);
    }

    // A screen locker covers the monitors: none of the overlay's windows is above it, not when
    // another program maps a menu over it, and not when the overlay is shown again (its
    // windows mapped and raised by their own path) while it is up.
    void aScreenLockerStaysAboveTheOverlay() {
        showOverlayAndWait();
        QProcess locker;
        locker.start(QStringLiteral("i3lock"),
                     {QStringLiteral("--nofork"), QStringLiteral("--color=203040")});
        QVERIFY(locker.waitForStarted());
        const auto stopLocker = qScopeGuard([&locker] {
            locker.terminate();
            locker.waitForFinished(10000);
        });
        WId lockerWindow = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto match = QRegularExpression(QStringLiteral("Window id: (0x[0-9a-f]+)"))
                                       .match(run(QStringLiteral("xwininfo"), {"-name", "i3lock"}));
                lockerWindow = match.hasMatch() ? match.captured(1).toULong(nullptr, 16) : 0;
                return lockerWindow != 0 && xWindowState(lockerWindow).viewable;
            }(),
            10000);
        // Those of ours above the locker in the X server's stacking order, by window id.
        const auto oursAboveLocker = [&] {
            const QList<WId> order = stackingOrder();
            const auto lockerIndex = order.indexOf(lockerWindow);
            QStringList above;
            for (auto* window : m_manager->overlayWindows()) {
                if (lockerIndex < 0 || order.indexOf(window->winId()) > lockerIndex) {
                    above.append(QString::number(window->winId(), 16));
                }
            }
            return above;
        };
        QCOMPARE(oursAboveLocker(), QStringList());

        QWidget menu(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        menu.setGeometry(400, 300, 200, 150);
        menu.show();
        QTRY_VERIFY(xWindowState(menu.winId()).viewable);
        // Whatever the watch makes of the events it has by now, it has done.
        QCoreApplication::processEvents();
        QCOMPARE(oursAboveLocker(), QStringList());

        m_manager->showOverlay(*m_companion);
        for (auto* window : m_manager->overlayWindows()) {
            QTRY_VERIFY(xWindowState(window->winId()).viewable);
        }
        QTRY_COMPARE(oursAboveLocker(), QStringList());
        menu.hide();
        QTRY_VERIFY(!xWindowState(menu.winId()).viewable);
        menu.show();
        QTRY_VERIFY(xWindowState(menu.winId()).viewable);
        // Whatever the watch makes of the events it has by now, it has done.
        QCoreApplication::processEvents();
        QCOMPARE(oursAboveLocker(), QStringList());
    }

    void compositorSelectionDecidesWhetherTheOverlayCanShow() {
        QVERIFY(m_compositing.isCompositingManagerRunning());

        // A bare X server of our own, with no compositing manager.
        BareXServer server;
        QVERIFY(server.waitUntilReady());
        const bool bareServerCompositing =
            X11CompositingMonitor(server.display().toUtf8()).isCompositingManagerRunning();
        QVERIFY(!bareServerCompositing);
    }

    // The compositor stops while the companion is shown, then starts again. Without it the
    // overlay's 32-bit windows would paint both monitors black above every window, so they
    // are unmapped at once; with it back they are mapped again, once it paints, and the
    // companion drawn. The desktop's compositor is started again for the suites after this one.
    void theOverlayFollowsTheCompositorStoppingAndStarting() {
        const QPoint rest(700, 500);
        movePointer(rest);
        QTRY_COMPARE(QCursor::pos(), rest);
        const QList<QPair<QRect, QColor>> beneath{{QRect(100, 600, 300, 200), QColor(255, 0, 255)},
                                                  {QRect(2300, 400, 300, 200), QColor(0, 0, 255)}};
        std::vector<std::unique_ptr<ColouredWindow>> windows;
        for (const auto& [geometry, colour] : beneath) {
            windows.push_back(std::make_unique<ColouredWindow>(geometry, colour));
            windows.back()->show();
            QVERIFY(QTest::qWaitForWindowExposed(windows.back().get()));
        }
        // Judged on whole-screen shots: each coloured window shows at its centre.
        const auto windowsBeneathShow = [&] {
            return QTest::qWaitFor(
                [&] {
                    const QImage screen = rootScreenshot();
                    return std::all_of(beneath.begin(), beneath.end(), [&](const auto& window) {
                        return screen.pixel(window.first.center()) == window.second.rgb();
                    });
                },
                30000);
        };
        const QPoint restingDot = rest + BlueCursorView::kCursorOffset.toPoint();
        const auto companionDrawn = [&] {
            return QTest::qWaitFor([&] { return isCompanionColoured(rootScreenshot().pixel(restingDot)); },
                                   30000);
        };
        m_manager->setHasShownOverlayBefore(true);
        showOverlayAndWait();
        QVERIFY(companionDrawn());
        QVERIFY(windowsBeneathShow());

        const Compositor compositor = runningCompositor();
        QVERIFY(compositor.pid != 0);
        bool restarted = false;
        const auto restart = [&compositor, &restarted] {
            QProcess again;
            again.setProgram(compositor.command.first());
            again.setArguments(compositor.command.mid(1));
            // Its messages go where the desktop's own went, if the test script says where.
            const QString session = qEnvironmentVariable("SESSION_DIR");
            const QString log =
                session.isEmpty() ? QProcess::nullDevice() : session + QStringLiteral("/desktop.log");
            again.setStandardOutputFile(log, QIODevice::Append);
            again.setStandardErrorFile(log, QIODevice::Append);
            // Detached, so that it runs on after this suite; it ends with the X server.
            restarted = again.startDetached();
        };
        const auto restartAnyway = qScopeGuard([&] {
            if (!restarted) {
                restart();
            }
        });
        QCOMPARE(::kill(pid_t(compositor.pid), SIGTERM), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!m_compositing.isCompositingManagerRunning(), 20000);
        for (auto* window : m_manager->overlayWindows()) {
            QTRY_VERIFY(!xWindowState(window->winId()).viewable);
        }
        QVERIFY2(windowsBeneathShow(), "the screen is covered without a compositor");
        QVERIFY(!isCompanionColoured(rootScreenshot().pixel(restingDot)));
        // Meanwhile a program warps the pointer, which makes no motion.
        const QPoint warped(900, 300);
        run(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QString::number(warped.x()), QString::number(warped.y())});
        QTRY_COMPARE(QCursor::pos(), warped);
        const QPoint warpedDot = warped + BlueCursorView::kCursorOffset.toPoint();

        restart();
        QVERIFY(restarted);
        // From the compositor's start until the companion is drawn again, every screenshot
        // shows the windows beneath: the overlay is not mapped before the compositor paints.
        QString covered;
        const bool drawnAgain = QTest::qWaitFor(
            [&] {
                const QImage screen = rootScreenshot();
                for (const auto& [geometry, colour] : beneath) {
                    if (screen.pixel(geometry.center()) != colour.rgb()) {
                        covered = QStringLiteral("the window at %1, %2 was covered by %3")
                                      .arg(geometry.center().x())
                                      .arg(geometry.center().y())
                                      .arg(QColor(screen.pixel(geometry.center())).name());
                    }
                }
                return isCompanionColoured(screen.pixel(warpedDot));
            },
            30000);
        QVERIFY2(covered.isEmpty(), qPrintable(covered));
        QVERIFY2(drawnAgain, "the companion is not drawn again beside the pointer");
        QTRY_VERIFY_WITH_TIMEOUT(m_compositing.isCompositingManagerRunning(), 20000);
        for (auto* window : m_manager->overlayWindows()) {
            QTRY_VERIFY(xWindowState(window->winId()).viewable);
        }
        QVERIFY(windowsBeneathShow());
        QCOMPARE(runningCompositor().command.mid(1), compositor.command.mid(1));
    }

    // The pointer read from X against the monitors' frames: each row and column of a monitor,
    // its top row and bottom row among them, is on that monitor alone, and the strip below the
    // shorter monitor, which no monitor shows, on none.
    void thePointerIsOnTheMonitorUnderItOnly_data() {
        QTest::addColumn<QPoint>("pixel");
        QTest::addColumn<int>("screen"); // -1: none
        QTest::newRow("first's top row") << QPoint(100, 0) << 0;
        QTest::newRow("first's bottom row") << QPoint(100, 1079) << 0;
        QTest::newRow("column before the seam") << QPoint(1919, 500) << 0;
        QTest::newRow("column after the seam") << QPoint(1920, 500) << 1;
        QTest::newRow("second's top row") << QPoint(2000, 0) << 1;
        QTest::newRow("second's bottom row") << QPoint(2000, 1023) << 1;
        QTest::newRow("below the second") << QPoint(2000, 1024) << -1;
    }
    void thePointerIsOnTheMonitorUnderItOnly() {
        QFETCH(QPoint, pixel);
        QFETCH(int, screen);
        movePointer(pixel);
        const QPointF expected = globalPointFromTopLeft(QPointF(pixel), primaryScreenHeight());
        QTRY_COMPARE(m_pointer->globalLocation(), expected);
        const QList<ScreenDescription> screens = m_screens.screens();
        QCOMPARE(screens.size(), 2);
        QList<int> holding;
        for (int i = 0; i < screens.size(); ++i) {
            if (frameContainsPoint(screens.at(i).frame, expected)) {
                holding.append(i);
            }
        }
        QCOMPARE(holding, screen < 0 ? QList<int>{} : QList<int>{screen});
    }

    void pointerTrackerFollowsMotionAndWarps_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QPoint>("move");
        QTest::addColumn<QPointF>("global");
        QTest::addColumn<bool>("reportedUnread");
        // xdotool warps for absolute moves (no raw motion) and sends XTest motion for relative
        // ones. Motion is reported as it comes; a warp when the pointer is next read.
        QTest::newRow("warp on the first monitor")
            << "mousemove" << QPoint(100, 200) << QPointF(100, 880) << false;
        QTest::newRow("motion on the first monitor")
            << "mousemove_relative" << QPoint(50, 30) << QPointF(150, 850) << true;
        QTest::newRow("warp to the second monitor")
            << "mousemove" << QPoint(2000, 100) << QPointF(2000, 980) << false;
        QTest::newRow("motion back to the first")
            << "mousemove_relative" << QPoint(-81, 979) << QPointF(1919, 1) << true;
    }

    void pointerTrackerFollowsMotionAndWarps() {
        QFETCH(QString, how);
        QFETCH(QPoint, move);
        QFETCH(QPointF, global);
        QFETCH(bool, reportedUnread);
        QVERIFY(m_pointer->notifiesMotion());
        QSignalSpy moved(m_pointer.get(), &PointerTracker::pointerMayHaveMoved);
        run(QStringLiteral("xdotool"),
            {how, QStringLiteral("--"), QString::number(move.x()), QString::number(move.y())});
        if (reportedUnread) {
            QTRY_VERIFY(!moved.isEmpty());
        }
        QTRY_COMPARE(m_pointer->globalLocation(), global);
        QVERIFY(!moved.isEmpty());
    }

    // With the pointer still and nobody following it, the tracker runs no timer: it waits for
    // the X server's raw motion, and the first motion is reported and then read.
    void stillPointerCostsNoTimerUntilItMoves() {
        const QPoint start(800, 500);
        movePointer(start);
        QTRY_COMPARE(QCursor::pos(), start);
        ScopedVirtualClock time;
        X11PointerTracker pointer;
        // The X server may still deliver the raw motion of the move above.
        QTRY_COMPARE(pointer.globalLocation(), globalPointFromTopLeft(QPointF(start), primaryScreenHeight()));
        time.advance(30);
        QCoreApplication::processEvents();
        time.advance(30);
        QCOMPARE(time.clock().pendingTimerCount(), 0);

        QSignalSpy moved(&pointer, &PointerTracker::pointerMayHaveMoved);
        run(QStringLiteral("xdotool"), {QStringLiteral("mousemove_relative"), QStringLiteral("--"),
                                        QStringLiteral("40"), QStringLiteral("-30")});
        QTRY_VERIFY(!moved.isEmpty());
        // Read once a frame, as a following view does.
        const auto readAFrameLater = [&] {
            time.advance(BlueCursorView::kFollowInterval);
            return pointer.globalLocation();
        };
        QTRY_COMPARE(readAFrameLater(),
                     globalPointFromTopLeft(QPointF(start + QPoint(40, -30)), primaryScreenHeight()));
    }

    // A warp makes no raw motion. While anyone follows the pointer, the tracker looks at a
    // still pointer itself: when the program wakes anyway and its last look is a second old,
    // or else 1.5 s after it; so a warp is reported within 1.5 s of clock time, with no reads.
    void aWarpedPointerIsReportedWithinASecondAndAHalf_data() {
        QTest::addColumn<double>("quiet");
        // Its own look, when nothing else wakes the program: the one timer it keeps.
        QTest::newRow("a second and a half later") << 1.5;
        // A wake-up of the program's own (any turn of its event loop) a second later.
        QTest::newRow("a second later") << 1.0;
    }
    void aWarpedPointerIsReportedWithinASecondAndAHalf() {
        QFETCH(double, quiet);
        const QPoint start(800, 500);
        movePointer(start);
        QTRY_COMPARE(QCursor::pos(), start);
        ScopedVirtualClock time;
        X11PointerTracker pointer;
        QSignalSpy moved(&pointer, &PointerTracker::pointerMayHaveMoved);
        time.advance(5);
        // A turn of the event loop: the tracker looks (its last look is old) and answers. The
        // raw motion of the move above may come late; its socket is watched again 50 ms on.
        QTRY_COMPARE(pointer.globalLocation(), globalPointFromTopLeft(QPointF(start), primaryScreenHeight()));
        time.advance(0.1);
        QCoreApplication::processEvents();
        moved.clear();

        const QPoint warped(1500, 300);
        run(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QString::number(warped.x()), QString::number(warped.y())});
        QTRY_COMPARE(QCursor::pos(), warped);
        // No clock time has passed since the last look: the warp is not seen yet.
        QVERIFY(moved.isEmpty());

        time.advance(quiet);
        QTRY_VERIFY(!moved.isEmpty());
        QCOMPARE(pointer.globalLocation(), globalPointFromTopLeft(QPointF(warped), primaryScreenHeight()));
    }
};

QTEST_MAIN(OverlayDesktopTests)
#include "OverlayDesktopTests.moc"
