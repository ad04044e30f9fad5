// The tray panel on the headless desktop with its tray host (trayer) at the right end of
// the top edge: the real tray icon is clicked with the pointer, the panel opens under it,
// inside the screen, and closes again; a click into another program's window closes it under
// the click-outside rule, one on its menu does not; its shadow margins let clicks through.
// On X servers of the tests' own: the tray icon on a dark and a light tray, and a compositing
// manager starting and stopping; the tray icon's place on scaled screens; a StatusNotifier
// host's click (lxqt-panel). Whole-screen shots are left with the artefacts.

#include "FakeScreenLayout.h"
#include "Panel/MenuBarPanelManager.h"
#include "PanelTestSupport.h"
#include "Platform/BareXServer.h"
#include "Platform/GlobalCoordinates.h"
#include "Platform/Linux/QtStatusItem.h"
#include "Platform/Linux/X11CompositingMonitor.h"
#include "Platform/Linux/X11GlobalInputMonitor.h"
#include "Platform/Linux/X11ScreenLayout.h"
#include "Platform/Linux/X11WindowInputShape.h"
#include "Support/NotificationCenter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

using namespace mirelo;
using namespace mirelo::testing;
using namespace mirelo::test;

Q_DECLARE_METATYPE(mirelo::testing::PanelState)

namespace {

bool run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

void clickAt(QPoint topLeftPoint) {
    QVERIFY(run(QStringLiteral("xdotool"),
                {QStringLiteral("mousemove"), QString::number(topLeftPoint.x()),
                 QString::number(topLeftPoint.y()), QStringLiteral("click"), QStringLiteral("1")}));
}

QString output(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Where X shows `window` (its absolute place and size, as xwininfo reports them).
QRect xWindowGeometry(WId window,
                      const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    const QString info =
        output(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)}, environment);
    const auto number = [&info](const QString& label) {
        const auto match =
            QRegularExpression(QRegularExpression::escape(label) + QStringLiteral(":\\s+(-?\\d+)"))
                .match(info);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    return {number(QStringLiteral("Absolute upper-left X")), number(QStringLiteral("Absolute upper-left Y")),
            number(QStringLiteral("Width")), number(QStringLiteral("Height"))};
}

// A desktop of a test's own: an X server of `screenSize` split into `monitors` (xrandr's
// --setmonitor form, name=geometry), and the programs started on it, stopped in reverse order.
class OwnDesktop {
public:
    OwnDesktop(const QString& screenSize, const QStringList& monitors)
        : m_server({}, {}, screenSize) {
        if (!m_server.waitUntilReady()) {
            return;
        }
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("DISPLAY"), m_server.display());
        QString output = QStringLiteral("screen");
        for (const QString& monitor : monitors) {
            if (!runHere(QStringLiteral("xrandr"), {QStringLiteral("--setmonitor"), monitor.section('=', 0, 0),
                                                    monitor.section('=', 1), output})) {
                return;
            }
            output = QStringLiteral("none");
        }
        m_ready = true;
    }
    ~OwnDesktop() {
        for (auto it = m_programs.rbegin(); it != m_programs.rend(); ++it) {
            (*it)->kill();
            (*it)->waitForFinished();
        }
    }
    bool isReady() const { return m_ready; }
    QString display() const { return m_server.display(); }
    QProcessEnvironment& environment() { return m_environment; }

    bool runHere(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(program, arguments);
        process.write(input);
        process.closeWriteChannel();
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }
    QString outputHere(const QString& program, const QStringList& arguments) {
        return output(program, arguments, m_environment);
    }
    QProcess& start(const QString& program, const QStringList& arguments) {
        m_programs.push_back(std::make_unique<QProcess>());
        QProcess& process = *m_programs.back();
        process.setProcessEnvironment(m_environment);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(program, arguments);
        return process;
    }

    // A session bus of this desktop's own, for the programs started after it.
    bool startSessionBus() {
        QProcess& bus = start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                              QStringLiteral("--print-address")});
        while (!bus.canReadLine()) {
            if (!bus.waitForReadyRead(10000)) {
                return false;
            }
        }
        m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(bus.readLine()).trimmed());
        return true;
    }
    // lxqt-panel's settings for a 32-pixel bar at `position` ("Top" or "Bottom") holding the
    // Status Notifier plugin alone, its icons at the right end, in a home folder of its own.
    bool configureLxqtPanel(const QString& position) {
        if (!m_home.isValid() || !QDir(m_home.path()).mkpath(QStringLiteral(".config/lxqt"))) {
            return false;
        }
        QFile config(m_home.filePath(QStringLiteral(".config/lxqt/panel.conf")));
        if (!config.open(QIODevice::WriteOnly)) {
            return false;
        }
        config.write("[General]\n__userfile__=true\n\n[panel1]\nplugins=statusnotifier\nposition=" +
                     position.toUtf8() +
                     "\ndesktop=0\npanelSize=32\niconSize=22\nwidth=100\nwidth-percent=true\n"
                     "hidable=false\n\n[statusnotifier]\ntype=statusnotifier\nalignment=Right\n");
        m_environment.insert(QStringLiteral("HOME"), m_home.path());
        m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral(".config")));
        return true;
    }

private:
    BareXServer m_server;
    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
    std::vector<std::unique_ptr<QProcess>> m_programs;
    bool m_ready = false;
};

// The next line `process` prints, within 20 s; empty if none comes.
QString nextLine(QProcess& process) {
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(20000)) {
            return {};
        }
    }
    return QString::fromUtf8(process.readLine()).trimmed();
}

// The tray icon host's next report ("shown", "panel" or "hidden"), past the program's log lines.
QString nextReport(QProcess& host) {
    for (QString line = nextLine(host); !line.isEmpty(); line = nextLine(host)) {
        if (line.startsWith(QStringLiteral("shown ")) || line.startsWith(QStringLiteral("panel ")) ||
            line == QStringLiteral("hidden")) {
            return line;
        }
    }
    return {};
}

// The root window of `display` (a server of the test's own, 24-bit) as it is now.
QImage rootImage(const QString& display) {
    QImage image;
    xcb_connection_t* connection = xcb_connect(display.toUtf8().constData(), nullptr);
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        auto* reply =
            xcb_get_image_reply(connection,
                                xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                              screen->width_in_pixels, screen->height_in_pixels, ~0u),
                                nullptr);
        if (reply != nullptr && reply->depth == 24) {
            image = QImage(xcb_get_image_data(reply), screen->width_in_pixels, screen->height_in_pixels,
                           QImage::Format_RGB32)
                        .copy();
        }
        std::free(reply);
    }
    xcb_disconnect(connection);
    return image;
}

// The whole X screen of the test desktop (every monitor), as composited.
QImage desktopScreenshot() {
    QScreen* primary = QGuiApplication::primaryScreen();
    const QRect all = primary->virtualGeometry();
    return primary->grabWindow(0, all.x(), all.y(), all.width(), all.height()).toImage();
}

void saveArtefact(const QImage& image, const QString& name) {
    const QString folder = QStringLiteral(MIRELO_ARTEFACT_DIR);
    QDir().mkpath(folder);
    image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

class ClickTarget : public QWidget {
public:
    int presses = 0;
    quint64 lastPressTime = 0;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        lastPressTime = event->timestamp();
        QWidget::mousePressEvent(event);
    }
};

// Counts the key presses that reach any widget of `panel`.
class KeyCounter : public QObject {
public:
    QWidget* panel = nullptr;
    int presses = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (event->type() == QEvent::KeyPress && widget != nullptr && widget->window() == panel) {
            ++presses;
        }
        return QObject::eventFilter(watched, event);
    }
};

bool isTrayIconExposed() {
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("QSystemTrayIconSys")) {
            return widget->windowHandle() != nullptr && widget->windowHandle()->isExposed();
        }
    }
    return false;
}

// The real global input source, counting the events it has handed on.
class CountingInputMonitor final : public GlobalInputMonitor {
public:
    explicit CountingInputMonitor(int& delivered)
        : m_delivered(delivered) {}
    bool open(quint64 eventMask, EventHandler handler) override {
        return m_monitor.open(eventMask, [this, handler](const GlobalInputEvent& event) {
            handler(event);
            ++m_delivered;
        });
    }
    bool attachToEventLoop() override { return m_monitor.attachToEventLoop(); }
    void detachFromEventLoop() override { m_monitor.detachFromEventLoop(); }
    void close() override { m_monitor.close(); }
    bool isOpen() const override { return m_monitor.isOpen(); }

private:
    X11GlobalInputMonitor m_monitor;
    int& m_delivered;
};

} // namespace

class PanelDesktopTests : public QObject {
    Q_OBJECT

    struct Desktop : PanelHarness {
        explicit Desktop(PanelState state)
            : PanelHarness(state) {
            MenuBarPanelDependencies dependencies;
            dependencies.statusItem = &statusItem;
            dependencies.screenLayout = &screens;
            dependencies.makeClickOutsideMonitor = [this] {
                return std::make_unique<CountingInputMonitor>(deliveredClicks);
            };
            dependencies.isApplicationActive = [] {
                return QGuiApplication::applicationState() == Qt::ApplicationActive;
            };
            dependencies.panelServices = services();
            dependencies.compositingMonitor = &compositing;
            dependencies.windowInputShape = &inputShape;
            panels = std::make_unique<MenuBarPanelManager>(*manager, dependencies);
        }
        ~Desktop() {
            panels.reset();
            if (otherProgram.state() != QProcess::NotRunning) {
                otherProgram.kill();
                otherProgram.waitForFinished();
            }
        }
        // The icon's middle, in X11's space.
        QPoint iconCentre() const {
            return topLeftRectFromGlobal(*statusItem.iconFrame(), primaryScreenHeight()).center().toPoint();
        }
        void startOtherProgram() {
            otherProgram.start(QCoreApplication::applicationDirPath() + QStringLiteral("/colour-window"),
                               {"100", "300", "400", "300", "336699"});
            QVERIFY(otherProgram.waitForReadyRead(10000));
        }
        // Clicks into the other program and waits until the panel manager has seen it.
        void clickIntoOtherProgram() {
            const int clicks = deliveredClicks;
            clickAt(QPoint(300, 450));
            QTRY_COMPARE_WITH_TIMEOUT(deliveredClicks, clicks + 1, 10000);
        }

        // Opens the panel and waits until it has the keyboard.
        void openPanel() {
            panels->showPanel();
            QTRY_VERIFY_WITH_TIMEOUT(panels->panel()->isActiveWindow(), 10000);
        }

        int deliveredClicks = 0;
        QtStatusItem statusItem;
        X11ScreenLayout screens;
        X11CompositingMonitor compositing;
        X11WindowInputShape inputShape;
        std::unique_ptr<MenuBarPanelManager> panels;
        QProcess otherProgram;
    };

    // The panel under an icon placed in the middle of the top edge of the first monitor,
    // where all of it shows, with the real screens and the real click-outside source.
    struct PlacedPanel : PanelHarness {
        explicit PlacedPanel(PanelState state)
            : PanelHarness(state) {
            statusItem.frame = QRectF(900, primaryScreenHeight() - 24, 24, 24);
            MenuBarPanelDependencies dependencies;
            dependencies.statusItem = &statusItem;
            dependencies.screenLayout = &screens;
            dependencies.makeClickOutsideMonitor = [this] {
                return std::make_unique<CountingInputMonitor>(deliveredClicks);
            };
            dependencies.isApplicationActive = [] {
                return true;
            };
            dependencies.panelServices = services();
            panels = std::make_unique<MenuBarPanelManager>(*manager, dependencies);
        }
        ~PlacedPanel() { panels.reset(); }

        int deliveredClicks = 0;
        FakeStatusItem statusItem;
        X11ScreenLayout screens;
        std::unique_ptr<MenuBarPanelManager> panels;
    };

    // Part of the first monitor as the compositor shows it (X11's space).
    static QImage screenArea(const QRect& area) {
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
            .toImage();
    }
    // Waits until `area` shows the bare desktop, which is one colour on the headless desktop:
    // the window of a test before may stay on the screen a moment after it is gone, until the
    // compositor paints over it. Returns what the area then shows, as screenArea() gives it.
    static std::optional<QImage> bareDesktopArea(const QRect& area) {
        QImage shown;
        const bool bare = QTest::qWaitFor([&] {
            shown = screenArea(area);
            const QImage pixels = shown.convertToFormat(QImage::Format_RGB32);
            const QRgb background = pixels.pixel(0, 0);
            for (int y = 0; y < pixels.height(); ++y) {
                const auto* line = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
                if (std::any_of(line, line + pixels.width(), [&](QRgb pixel) { return pixel != background; })) {
                    return false;
                }
            }
            return true;
        }, 10000);
        return bare ? std::optional(shown) : std::nullopt;
    }
    // Waits until the compositor shows `area` otherwise than `before`.
    static bool waitForScreenChange(const QRect& area, const QImage& before) {
        return QTest::qWaitFor([&] { return screenArea(area) != before; }, 10000);
    }
    // The whole first monitor as the user sees it, left for people to look at.
    static void saveScreen(const QString& name) {
        const QString folder = QStringLiteral(MIRELO_ARTEFACT_DIR);
        QDir().mkpath(folder);
        QGuiApplication::primaryScreen()->grabWindow(0).save(folder + QLatin1Char('/') + name +
                                                             QStringLiteral(".png"));
    }
    static QRect globalRect(QWidget* widget) {
        return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    }

    static void clickInto(QWidget* widget) { clickAt(widget->mapToGlobal(widget->rect().center())); }

private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("MIRELO_TEST_DESKTOP")) {
            QSKIP("needs the headless desktop (MIRELO_TEST_DESKTOP)");
        }
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    }

    void clicksOnTheTrayIconOpenThePanelUnderItAndCloseIt() {
        Desktop desktop({true, true, true});
        // Embedded in the tray at the right end of the top edge.
        QTRY_VERIFY_WITH_TIMEOUT(desktop.statusItem.iconFrame().value_or(QRectF()).x() > 1000, 10000);
        // ...and shown there, so that it receives the click.
        QTRY_VERIFY_WITH_TIMEOUT(isTrayIconExposed(), 10000);
        // The tray host may still lay its icons out again after embedding ours (the icon of a
        // program that just quit leaves); a click the moving icon missed, or a panel opened
        // while it moved, is tried again from where the icon now is.
        QRectF icon;
        const auto panelVisible = [&desktop] {
            return desktop.panels->isPanelVisible();
        };
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (panelVisible()) {
                clickAt(desktop.iconCentre());
                QTRY_VERIFY_WITH_TIMEOUT(!panelVisible(), 10000);
            }
            icon = *desktop.statusItem.iconFrame();
            clickAt(desktop.iconCentre());
            if (QTest::qWaitFor(panelVisible, 10000) && *desktop.statusItem.iconFrame() == icon) {
                break;
            }
        }
        QVERIFY(panelVisible());
        QCOMPARE(*desktop.statusItem.iconFrame(), icon);
        const QRectF frame = desktop.panels->panelFrame();
        QCOMPARE(frame.y() + frame.height(), icon.y() - 4);
        QTRY_VERIFY_WITH_TIMEOUT(desktop.panels->panel()->isActiveWindow(), 10000);
        // Where X shows the window: on the icon's monitor, the content inside its work area.
        auto* panel = desktop.panels->panel();
        const QRect shown = xWindowGeometry(panel->winId());
        const QScreen* screen = QGuiApplication::screenAt(desktop.iconCentre());
        QVERIFY(screen != nullptr);
        QVERIFY2(screen->geometry().contains(shown), qPrintable(QStringLiteral("window %1,%2 %3x%4")
                                                                    .arg(shown.x())
                                                                    .arg(shown.y())
                                                                    .arg(shown.width())
                                                                    .arg(shown.height())));
        QVERIFY(screen->availableGeometry().contains(shown.marginsRemoved(panel->shadowMargins())));
        saveArtefact(desktopScreenshot(), QStringLiteral("panel-desktop-at-the-tray"));
        clickAt(desktop.iconCentre());
        QTRY_VERIFY_WITH_TIMEOUT(!desktop.panels->isPanelVisible(), 10000);
    }

    // Closed and at once reopened from the tray, again and again: each opening takes the
    // keyboard, and a key typed then reaches the panel.
    void aPanelReopenedAtOnceFromTheTrayGetsTheKeyboard() {
        Desktop desktop({true, true, true});
        QTRY_VERIFY_WITH_TIMEOUT(desktop.statusItem.iconFrame().value_or(QRectF()).x() > 1000, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(isTrayIconExposed(), 10000);
        desktop.openPanel();
        KeyCounter keys;
        qApp->installEventFilter(&keys);
        for (int round = 0; round < 6; ++round) {
            const QPoint icon = desktop.iconCentre();
            clickAt(icon);
            QTRY_VERIFY_WITH_TIMEOUT(!desktop.panels->isPanelVisible(), 10000);
            clickAt(icon);
            QTRY_VERIFY_WITH_TIMEOUT(desktop.panels->isPanelVisible(), 10000);
            auto* panel = desktop.panels->panel();
            QTRY_VERIFY2_WITH_TIMEOUT(panel->isActiveWindow(),
                                      qPrintable(QStringLiteral("round %1").arg(round)), 10000);
            keys.panel = panel;
            const int before = keys.presses;
            QVERIFY(run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("x")}));
            QTRY_VERIFY_WITH_TIMEOUT(keys.presses > before, 10000);
        }
        qApp->removeEventFilter(&keys);
    }

    void aClickIntoAnotherProgramClosesThePanelWhenAllIsGranted_data() {
        QTest::addColumn<bool>("granted");
        QTest::newRow("all granted") << true;
        QTest::newRow("a permission missing") << false;
    }
    void aClickIntoAnotherProgramClosesThePanelWhenAllIsGranted() {
        QFETCH(bool, granted);
        Desktop desktop({true, granted, true});
        desktop.startOtherProgram();
        desktop.panels->showPanel();
        QTRY_VERIFY_WITH_TIMEOUT(desktop.panels->panel()->isActiveWindow(), 10000);
        desktop.clickIntoOtherProgram();
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeWindow(), 10000);
        desktop.fixture.clock().advance(0.29);
        QVERIFY(desktop.panels->isPanelVisible());
        desktop.fixture.clock().advance(0.01);
        QCOMPARE(desktop.panels->isPanelVisible(), !granted);
        if (!granted) {
            saveScreenshot(*desktop.panels->panel()->content(),
                           QStringLiteral("panel-desktop-permission-missing"));
        }
    }

    void aClickInTheShadowMarginReachesTheWindowBelow() {
        Desktop desktop({true, true, true});
        desktop.openPanel();
        auto* panel = desktop.panels->panel();
        QVERIFY(panel->isComposited());
        const QRect shown = xWindowGeometry(panel->winId());
        // Beneath the left margin, and beneath the content beside it.
        ClickTarget below;
        below.setGeometry(shown.left() - 100, shown.top() + 60, 200, 80);
        below.show();
        QVERIFY(QTest::qWaitForWindowExposed(&below));
        panel->raise();
        const int clicks = desktop.deliveredClicks;
        clickAt(QPoint(shown.left() + KeyablePanel::kShadowMargins.left() / 2, shown.top() + 100));
        QTRY_COMPARE_WITH_TIMEOUT(below.presses, 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(desktop.deliveredClicks, clicks + 1, 10000);
        // The content still takes its own clicks.
        clickAt(QPoint(shown.left() + KeyablePanel::kShadowMargins.left() + 30, shown.top() + 100));
        QTRY_COMPARE_WITH_TIMEOUT(desktop.deliveredClicks, clicks + 2, 10000);
        QCOMPARE(below.presses, 1);
    }

    // What tells a click on the panel's menu apart once Qt has handled it and the menu is gone.
    void theGlobalSourceGivesAPressTheTimeQtGivesIt() {
        ClickTarget target;
        target.setGeometry(300, 300, 200, 150);
        target.show();
        QVERIFY(QTest::qWaitForWindowExposed(&target));
        X11GlobalInputMonitor monitor;
        quint64 seen = 0;
        QVERIFY(monitor.open(eventMaskBit(GlobalInputEventType::leftMouseDown),
                             [&seen](const GlobalInputEvent& event) { seen = event.timestamp; }));
        QVERIFY(monitor.attachToEventLoop());
        clickAt(QPoint(400, 375));
        QTRY_VERIFY_WITH_TIMEOUT(seen != 0 && target.presses == 1, 10000);
        QCOMPARE(seen, target.lastPressTime);
        monitor.close();
    }

    void pickingAProfileInTheMenuBelowThePanelKeepsItOpen() {
        Desktop desktop({true, true, true});
        const QStringList titles{"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf"};
        desktop.offerProfiles(titles);
        desktop.openPanel();
        auto* panel = desktop.panels->panel();
        auto* button = panel->findChild<QAbstractButton*>(QStringLiteral("assistantProfileMenuButton"));
        auto* menu = panel->findChild<QMenu*>(QStringLiteral("assistantProfileMenu"));
        QTRY_VERIFY_WITH_TIMEOUT(button->isVisible(), 10000);
        clickAt(button->mapToGlobal(button->rect().center()));
        QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible() && menu->windowHandle()->isExposed(), 10000);
        const QPoint lastItem = menu->mapToGlobal(menu->actionGeometry(menu->actions().last()).center());
        const QRectF panelFrame = desktop.panels->panelFrame();
        QVERIFY(!frameContainsPoint(panelFrame,
                                    globalPointFromTopLeft(QPointF(lastItem), primaryScreenHeight())));
        saveArtefact(desktopScreenshot(), QStringLiteral("panel-desktop-profile-menu"));

        const int clicks = desktop.deliveredClicks;
        clickAt(lastItem);
        QTRY_COMPARE_WITH_TIMEOUT(desktop.manager->selectedAssistantProfileId(),
                                  std::optional<QString>(QStringLiteral("golf")), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(desktop.deliveredClicks, clicks + 1, 10000);
        desktop.fixture.clock().advance(0.3);
        QVERIFY(desktop.panels->isPanelVisible());
        // A click into another program still closes it.
        desktop.startOtherProgram();
        desktop.clickIntoOtherProgram();
        desktop.fixture.clock().advance(0.3);
        QVERIFY(!desktop.panels->isPanelVisible());
    }

    // A tray of a test's own, dark or light, on an X server of its own without a compositor:
    // the icon stands out from the bar in both.
    void theTrayIconShowsOnDarkAndLightTrays_data() {
        QTest::addColumn<QStringList>("look");
        QTest::addColumn<bool>("dark");
        // Without a desktop background to be transparent over, trayer's tint paints the bar
        // black; opaque, it takes the toolkit theme's light grey.
        QTest::newRow("dark") << QStringList{"--transparent", "true", "--alpha", "0", "--tint", "0x000000"}
                              << true;
        QTest::newRow("light") << QStringList{"--transparent", "false"} << false;
    }
    void theTrayIconShowsOnDarkAndLightTrays() {
        QFETCH(QStringList, look);
        QFETCH(bool, dark);
        BareXServer server;
        QVERIFY(server.waitUntilReady());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), server.display());
        QProcess tray;
        tray.setProcessEnvironment(environment);
        // Wider than the icon, so that the bar shows beside it.
        tray.start(QStringLiteral("trayer"), QStringList{"--edge", "top", "--align", "right", "--widthtype",
                                                         "pixel", "--width", "80", "--height", "24"} +
                                                 look);
        QProcess host;
        host.setProcessEnvironment(environment);
        host.start(QStringLiteral(MIRELO_TRAY_ICON_HOST), {});
        const auto stop = qScopeGuard([&] {
            for (QProcess* process : {&host, &tray}) {
                process->kill();
                process->waitForFinished();
            }
        });
        const QStringList place = nextReport(host).split(QLatin1Char(' '));
        QCOMPARE(place.size(), 6);
        const QRect icon(place[1].toInt(), place[2].toInt(), place[3].toInt(), place[4].toInt());
        // Counted on one shot: the icon's pixels that stand clearly apart from the bar beside it.
        int bar = 0;
        const auto standingOut = [&](const QImage& screen) {
            bar = qGray(screen.pixel(icon.left() - 4, icon.center().y()));
            int count = 0;
            for (int y = icon.top(); y <= icon.bottom(); ++y) {
                for (int x = icon.left(); x <= icon.right(); ++x) {
                    count += std::abs(qGray(screen.pixel(x, y)) - bar) >= 128 ? 1 : 0;
                }
            }
            return count;
        };
        QImage screen;
        // The tray paints the icon a little after embedding it.
        const bool shows = QTest::qWaitFor(
            [&] {
                screen = rootImage(server.display());
                return !screen.isNull() && standingOut(screen) >= icon.width() * icon.height() / 5;
            },
            10000);
        saveArtefact(screen.copy(icon.adjusted(-50, -4, 4, 4)),
                     QStringLiteral("tray-icon-") + QTest::currentDataTag());
        QVERIFY2(shows, qPrintable(QStringLiteral("%1 pixels stand out").arg(standingOut(screen))));
        QVERIFY(dark ? bar < 64 : bar > 160);
    }

    // Qt's logical space and X's pixels part on scaled screens: the icon's place, which X
    // gives, is found on the monitor the tray is on, at each scale and on each monitor.
    void theTrayIconIsOnItsMonitorOnScaledScreens_data() {
        QTest::addColumn<QString>("scaling");
        QTest::addColumn<int>("monitor");
        QTest::addColumn<double>("ratio");
        QTest::newRow("scale 2, tray on A") << "QT_SCALE_FACTOR=2" << 0 << 2.0;
        QTest::newRow("scale 2, tray on B") << "QT_SCALE_FACTOR=2" << 1 << 2.0;
        QTest::newRow("A at 1 and B at 2, tray on A") << "QT_SCREEN_SCALE_FACTORS=A=1;B=2" << 0 << 1.0;
        QTest::newRow("A at 1 and B at 2, tray on B") << "QT_SCREEN_SCALE_FACTORS=A=1;B=2" << 1 << 2.0;
        QTest::newRow("A at 2 and B at 1, tray on B") << "QT_SCREEN_SCALE_FACTORS=A=2;B=1" << 1 << 1.0;
        QTest::newRow("Xft.dpi 192, tray on A") << "Xft.dpi: 192" << 0 << 2.0;
        QTest::newRow("Xft.dpi 192, tray on B") << "Xft.dpi: 192" << 1 << 2.0;
    }
    void theTrayIconIsOnItsMonitorOnScaledScreens() {
        QFETCH(QString, scaling);
        QFETCH(int, monitor);
        QFETCH(double, ratio);
        // Native places: A 1920 x 1080 at the origin, B 1280 x 1024 to its right.
        const QList<QRect> monitors{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
        OwnDesktop desktop(QStringLiteral("3200x1080"),
                           {QStringLiteral("A=1920/508x1080/286+0+0"), QStringLiteral("B=1280/338x1024/270+1920+0")});
        QVERIFY(desktop.isReady());
        if (scaling.startsWith(QStringLiteral("Xft."))) {
            QVERIFY(desktop.runHere(QStringLiteral("xrdb"), {QStringLiteral("-merge")}, scaling.toUtf8() + '\n'));
        } else {
            desktop.environment().insert(scaling.section('=', 0, 0), scaling.section('=', 1));
        }
        desktop.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--widthtype", "request",
                                                 "--height", "24", "--monitor", QString::number(monitor)});
        QProcess& host = desktop.start(QStringLiteral(MIRELO_TRAY_ICON_HOST), {});
        const QStringList shown = nextReport(host).split(QLatin1Char(' '));
        QCOMPARE(shown.size(), 6);
        QCOMPARE(shown[5], monitor == 0 ? QStringLiteral("A") : QStringLiteral("B"));
        // Back in X's pixels: at the right end of the monitor's top edge, where trayer put it.
        const QRect& native = monitors[monitor];
        const double x = native.x() + (shown[1].toDouble() - native.x()) * ratio;
        const double y = native.y() + (shown[2].toDouble() - native.y()) * ratio;
        QVERIFY2(x >= native.right() - 48 && x < native.right() && y >= 0 && y < 24,
                 qPrintable(QStringLiteral("icon at %1,%2").arg(x).arg(y)));
    }

    // A StatusNotifier host (lxqt-panel's Status Notifier plugin) does not say where the icon
    // is: the panel opens beside the click, clear of the bar, where the next click on the icon
    // still reaches the icon and closes it. It has no taskbar button, and a click on the icon
    // shows it again after the window manager minimised it.
    void aStatusNotifierClickOpensThePanelBesideTheIcon_data() {
        QTest::addColumn<QString>("position");
        QTest::addColumn<bool>("twoMonitors");
        QTest::newRow("bar at the top, one monitor") << "Top" << false;
        QTest::newRow("bar at the bottom, one monitor") << "Bottom" << false;
        QTest::newRow("bar at the top, two monitors") << "Top" << true;
        QTest::newRow("bar at the bottom, two monitors") << "Bottom" << true;
    }
    void aStatusNotifierClickOpensThePanelBesideTheIcon() {
        QFETCH(QString, position);
        QFETCH(bool, twoMonitors);
        OwnDesktop desktop(twoMonitors ? QStringLiteral("3200x1080") : QStringLiteral("1920x1080"),
                           twoMonitors ? QStringList{QStringLiteral("A=1600/423x1080/286+0+0"),
                                                     QStringLiteral("B=1600/423x1080/286+1600+0")}
                                       : QStringList{});
        QVERIFY(desktop.isReady());
        const QList<QRect> monitors = twoMonitors ? QList<QRect>{QRect(0, 0, 1600, 1080), QRect(1600, 0, 1600, 1080)}
                                                  : QList<QRect>{QRect(0, 0, 1920, 1080)};
        QVERIFY(desktop.configureLxqtPanel(position));
        QVERIFY(desktop.startSessionBus());
        desktop.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        desktop.start(QStringLiteral("lxqt-panel"), {});
        // The bar is up and its host registered.
        QRect bar;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QString window =
                    desktop.outputHere(QStringLiteral("xdotool"),
                                       {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                        QStringLiteral("--class"), QStringLiteral("lxqt-panel")})
                        .section(QLatin1Char('\n'), 0, 0);
                if (window.isEmpty()) {
                    return false;
                }
                bar = xWindowGeometry(window.toULongLong(), desktop.environment());
                return bar.height() == 32 && desktop.outputHere(QStringLiteral("xprop"), {"-root", "_NET_WORKAREA"})
                                                 .contains(QStringLiteral(", 1048"));
            }(),
            20000);
        QCOMPARE(bar.y(), position == QStringLiteral("Top") ? 0 : 1080 - 32);
        QProcess& host = desktop.start(QStringLiteral(MIRELO_TRAY_ICON_HOST), {QStringLiteral("--panel")});
        QCOMPARE(nextReport(host), QStringLiteral("shown - - - - -"));

        // The icon, found on the bar by its light glyph (the unthemed bar is dark).
        QRect icon;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QImage screen = rootImage(desktop.display());
                icon = QRect();
                for (int y = bar.top(); y <= bar.bottom() && !screen.isNull(); ++y) {
                    for (int x = bar.left(); x <= bar.right(); ++x) {
                        if (qGray(screen.pixel(x, y)) > 160) {
                            icon |= QRect(x, y, 1, 1);
                        }
                    }
                }
                return icon.width() >= 10 && icon.height() >= 10;
            }(),
            20000);
        const QPoint click = icon.center();
        const auto clickIcon = [&] {
            QVERIFY(desktop.runHere(QStringLiteral("xdotool"),
                                    {QStringLiteral("mousemove"), QString::number(click.x()),
                                     QString::number(click.y()), QStringLiteral("click"), QStringLiteral("1")}));
        };
        const auto openedPanel = [&] {
            const QStringList opened = nextReport(host).split(QLatin1Char(' '));
            return opened.size() == 6 && opened[0] == QStringLiteral("panel")
                       ? std::optional(std::pair(QRect(opened[1].toInt(), opened[2].toInt(), opened[3].toInt(),
                                                       opened[4].toInt()),
                                                 opened[5]))
                       : std::nullopt;
        };
        clickIcon();
        const auto opened = openedPanel();
        QVERIFY2(opened, qPrintable(QStringLiteral("no panel after a click at %1,%2").arg(click.x()).arg(click.y())));
        const QRect content = opened->first;
        saveArtefact(rootImage(desktop.display()),
                     QStringLiteral("panel-status-notifier-") +
                         QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
        const QRect monitor = *std::find_if(monitors.begin(), monitors.end(),
                                            [&](const QRect& each) { return each.contains(click); });
        const QRect workArea = monitor.adjusted(0, position == QStringLiteral("Top") ? 32 : 0, 0,
                                                position == QStringLiteral("Top") ? 0 : -32);
        const auto where = QStringLiteral("panel %1,%2 %3x%4, click %5,%6")
                               .arg(content.x())
                               .arg(content.y())
                               .arg(content.width())
                               .arg(content.height())
                               .arg(click.x())
                               .arg(click.y());
        QVERIFY2(workArea.marginsRemoved(QMargins(4, 4, 4, 4)).contains(content), qPrintable(where));
        QVERIFY2(!content.intersects(bar), qPrintable(where));
        // Beside the click: centred on it unless the monitor's edge is nearer.
        QVERIFY2(std::abs(content.center().x() - click.x()) <= 1 || content.right() == monitor.right() - 4,
                 qPrintable(where));
        QVERIFY2(position == QStringLiteral("Top") ? content.top() == bar.bottom() + 1 + 4
                                                   : content.bottom() == bar.top() - 1 - 4,
                 qPrintable(where));
        // No taskbar or pager lists it.
        const QString window = opened->second;
        const QString state = desktop.outputHere(QStringLiteral("xprop"), {"-id", window, "_NET_WM_STATE"});
        QVERIFY2(state.contains(QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR")) &&
                     state.contains(QStringLiteral("_NET_WM_STATE_SKIP_PAGER")),
                 qPrintable(state));

        clickIcon();
        QCOMPARE(nextReport(host), QStringLiteral("hidden"));

        // Minimised by the window manager while open, it comes back with the next click.
        clickIcon();
        QVERIFY(openedPanel());
        QVERIFY(desktop.runHere(QStringLiteral("xdotool"), {QStringLiteral("windowminimize"), window}));
        QTRY_VERIFY_WITH_TIMEOUT(
            desktop.outputHere(QStringLiteral("xwininfo"), {"-id", window}).contains(QStringLiteral("IsUnMapped")),
            10000);
        clickIcon();
        QVERIFY(openedPanel());
        QTRY_VERIFY_WITH_TIMEOUT(
            desktop.outputHere(QStringLiteral("xwininfo"), {"-id", window}).contains(QStringLiteral("IsViewable")),
            10000);
    }

    // No tray at the start (an autostart racing the desktop's panel): the log says how to
    // reach the panel meanwhile, and the icon appears when a tray comes, over either protocol.
    void theIconAppearsWhenATrayStartsAfterTheProgram_data() {
        QTest::addColumn<QString>("tray");
        QTest::newRow("XEmbed: trayer") << "trayer";
        QTest::newRow("StatusNotifier: lxqt-panel") << "lxqt-panel";
    }
    void theIconAppearsWhenATrayStartsAfterTheProgram() {
        QFETCH(QString, tray);
        OwnDesktop desktop(QStringLiteral("1920x1080"), {});
        QVERIFY(desktop.isReady());
        QVERIFY(desktop.configureLxqtPanel(QStringLiteral("Top")));
        QVERIFY(desktop.startSessionBus());
        desktop.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        QProcess& host = desktop.start(QStringLiteral(MIRELO_TRAY_ICON_HOST), {});
        const QString told = nextLine(host);
        QVERIFY2(told.contains(QStringLiteral("no system tray is running")) &&
                     told.contains(QStringLiteral("start Mirelo again to open its panel")),
                 qPrintable(told));
        if (tray == QStringLiteral("trayer")) {
            desktop.start(tray, {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"});
            QVERIFY(nextReport(host).startsWith(QStringLiteral("shown ")));
        } else {
            desktop.start(tray, {});
            QCOMPARE(nextReport(host), QStringLiteral("shown - - - - -"));
            // Registered with the host's watcher.
            QTRY_VERIFY_WITH_TIMEOUT(desktop
                                         .outputHere(QStringLiteral("dbus-send"),
                                                     {"--session", "--print-reply",
                                                      "--dest=org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                      "org.freedesktop.DBus.Properties.Get",
                                                      "string:org.kde.StatusNotifierWatcher",
                                                      "string:RegisteredStatusNotifierItems"})
                                         .contains(QStringLiteral("StatusNotifierItem")),
                                     10000);
        }
    }

    void theCompositingMonitorFollowsACompositorStartingAndStopping() {
        BareXServer server;
        QVERIFY(server.waitUntilReady());
        X11CompositingMonitor monitor(server.display().toUtf8());
        QVERIFY(!monitor.isCompositingManagerRunning());
        QList<bool> changes;
        QObject::connect(&monitor, &CompositingMonitor::compositingManagerRunningChanged,
                         [&changes](bool running) { changes.append(running); });
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), server.display());
        QProcess compositor;
        compositor.setProcessEnvironment(environment);
        compositor.start(QStringLiteral("picom"), {"--config", "/dev/null", "--backend", "xrender"});
        QTRY_COMPARE_WITH_TIMEOUT(changes, QList<bool>{true}, 20000);
        QVERIFY(monitor.isCompositingManagerRunning());
        compositor.terminate();
        QVERIFY(compositor.waitForFinished(10000));
        QTRY_COMPARE_WITH_TIMEOUT(changes, (QList<bool>{true, false}), 20000);
        QVERIFY(!monitor.isCompositingManagerRunning());
    }

    void theFirstFrameIsTheFinalOne_data() {
        QTest::addColumn<PanelState>("state");
        QTest::addColumn<bool>("screenRecording");
        QTest::newRow("first launch") << PanelState() << false;
        QTest::newRow("screen recording granted") << PanelState() << true;
        QTest::newRow("sign-in form") << PanelState(true, true, false) << true;
        QTest::newRow("start button") << PanelState(false, true, true) << true;
        QTest::newRow("settings") << PanelState(true, true, true) << true;
    }
    void theFirstFrameIsTheFinalOne() {
        QFETCH(PanelState, state);
        QFETCH(bool, screenRecording);
        PlacedPanel desktop(state);
        desktop.fixture.permissions.screenRecording = screenRecording;
        desktop.manager->refreshAllPermissions();
        const QRect where = topLeftRectFromGlobal(QRectF(desktop.statusItem.frame->center().x() - 160,
                                                         desktop.statusItem.frame->top() - 200, 320, 100),
                                                  primaryScreenHeight())
                                .toAlignedRect();
        const auto desktopOnly = bareDesktopArea(where);
        QVERIFY(desktopOnly);
        desktop.panels->showPanel();
        auto* panel = desktop.panels->panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        const QRect first = panel->geometry();
        auto* content = panel->content();
        QCOMPARE(content->height(), int(desktop.panels->panelFrame().height()));
        QVERIFY(waitForScreenChange(where, *desktopOnly));
        saveScreen(QStringLiteral("panel-desktop-first-") +
                   QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));

        // What the layout pass after the exposure and a first change bring moves nothing.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        content->evaluateContent();
        QCOMPARE(panel->geometry(), first);
        QCOMPARE(content->height(), content->fittingHeight());
    }

    void clicksAndKeysInTheFormLandWhereTheyWereAimed() {
        PlacedPanel desktop(PanelState(true, true, false));
        desktop.panels->showPanel();
        auto* panel = desktop.panels->panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        const QRect first = panel->geometry();
        auto* email = panel->content()->findChild<QLineEdit*>(QStringLiteral("emailField"));
        auto* password = panel->content()->findChild<QLineEdit*>(QStringLiteral("passwordField"));
        clickInto(email);
        QTRY_VERIFY_WITH_TIMEOUT(email->hasFocus(), 10000);
        QVERIFY(run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("ada@example.com")}));
        QTRY_COMPARE_WITH_TIMEOUT(email->text(), QStringLiteral("ada@example.com"), 10000);
        QCOMPARE(panel->geometry(), first);
        clickInto(password);
        QTRY_VERIFY_WITH_TIMEOUT(password->hasFocus(), 10000);
        // Dim until the form can be sent, which the typed password makes it.
        auto* logIn = panel->content()->findChild<QWidget*>(QStringLiteral("logInButton"));
        const QImage dimLogIn = screenArea(globalRect(logIn));
        QVERIFY(run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("secret1")}));
        QTRY_COMPARE_WITH_TIMEOUT(password->text(), QStringLiteral("secret1"), 10000);
        QCOMPARE(panel->geometry(), first);
        QVERIFY(waitForScreenChange(globalRect(logIn), dimLogIn));
        saveScreen(QStringLiteral("panel-desktop-sign-in-typed"));
    }

    void theDismissNotificationClosesThePanel() {
        Desktop desktop({true, true, true});
        desktop.panels->showPanel();
        QTRY_VERIFY_WITH_TIMEOUT(desktop.panels->panel()->isVisible(), 10000);
        desktop.fixture.notifications.post(kDismissPanelNotification);
        QVERIFY(!desktop.panels->isPanelVisible());
    }
};

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    PanelDesktopTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "PanelDesktopTests.moc"
