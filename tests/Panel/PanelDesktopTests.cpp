// The tray panel on the headless desktop with its tray host (trayer): the real tray icon
// is clicked with the pointer, the panel opens under it and closes again, and a click into
// another program's window closes it under the click-outside rule.

#include "FakeScreenLayout.h"
#include "Panel/MenuBarPanelManager.h"
#include "PanelTestSupport.h"
#include "Platform/GlobalCoordinates.h"
#include "Platform/Linux/QtStatusItem.h"
#include "Platform/Linux/X11GlobalInputMonitor.h"
#include "Platform/Linux/X11ScreenLayout.h"
#include "Support/NotificationCenter.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWindow>

using namespace mirelo;
using namespace mirelo::testing;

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

        int deliveredClicks = 0;
        QtStatusItem statusItem;
        X11ScreenLayout screens;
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
        QCOMPARE(frame.center().x(), icon.center().x());
        QCOMPARE(frame.y() + frame.height(), icon.y() - 4);
        QTRY_VERIFY_WITH_TIMEOUT(desktop.panels->panel()->isActiveWindow(), 10000);
        clickAt(desktop.iconCentre());
        QTRY_VERIFY_WITH_TIMEOUT(!desktop.panels->isPanelVisible(), 10000);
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
        const QImage desktopOnly = screenArea(where);
        desktop.panels->showPanel();
        auto* panel = desktop.panels->panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        const QRect first = panel->geometry();
        auto* content = panel->content();
        QCOMPARE(content->height(), int(desktop.panels->panelFrame().height()));
        QVERIFY(waitForScreenChange(where, desktopOnly));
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
        NotificationCenter::defaultCenter().post(kDismissPanelNotification);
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
