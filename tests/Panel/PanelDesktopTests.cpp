// The tray panel on the headless desktop with its tray host (trayer) at the right end of
// the top edge: the real tray icon is clicked with the pointer, the panel opens under it,
// inside the screen, and closes again; a click into another program's window closes it under
// the click-outside rule, one on its menu does not; its shadow margins let clicks through.
// On X servers of the tests' own: the tray icon on a dark and a light tray, and a compositing
// manager starting and stopping. Whole-screen shots are left with the artefacts.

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
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <optional>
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

QString output(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Where X shows `window` (its absolute place and size, as xwininfo reports them).
QRect xWindowGeometry(WId window) {
    const QString info = output(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)});
    const auto number = [&info](const QString& label) {
        const auto match =
            QRegularExpression(QRegularExpression::escape(label) + QStringLiteral(":\\s+(-?\\d+)"))
                .match(info);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    return {number(QStringLiteral("Absolute upper-left X")), number(QStringLiteral("Absolute upper-left Y")),
            number(QStringLiteral("Width")), number(QStringLiteral("Height"))};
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
        QVERIFY(host.waitForReadyRead(20000));
        const QStringList place = QString::fromUtf8(host.readLine()).trimmed().split(QLatin1Char(' '));
        QCOMPARE(place.size(), 5);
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
