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
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWindow>

using namespace mirelo;
using namespace mirelo::testing;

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
