/*
 * Drives the companion app delegate through launch, relaunch, URL opening and termination, with
 * fakes for every platform service and a clock the tests advance by hand. Each test builds a
 * Launch, adjusts its fakes, and calls make() to wire them into an AppPlatform and construct the
 * delegate. It then calls applicationDidFinishLaunching, advances the fixture clock to fire the
 * delayed panel and sign-in, and ends with applicationWillTerminate. The checks cover the tray
 * icon, the delayed panel, login-item registration, analytics setup and the log lines written. One
 * test swaps the fake login-item service for a real autostart service on a temporary folder, to
 * see which existing entries are rewritten. main selects the offscreen platform so widgets need no
 * display.
 */
#include "App/CompanionAppDelegate.h"
#include "Companion/UsageEvents.h"
#include "CompanionFixture.h"
#include "FakeBackendProxy.h"
#include "FakeScreenLayout.h"
#include "Panel/CompanionPanelView.h"
#include "Panel/MenuBarPanelManager.h"
#include "PanelFakes.h"
#include "Platform/Linux/XdgAutostartLoginItemService.h"
#include "Support/Bundle.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"
#include "Voice/FakeMicrophoneAuthorization.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;

// Registered so LoginItemStatus can be a data-table column read with QFETCH.
Q_DECLARE_METATYPE(mirelo::LoginItemStatus)

namespace {

// A bundle in `resources` whose Info.plist gives the version 9.8.7.
Bundle versionedBundle(const QTemporaryDir& resources) {
    // If the file cannot be opened nothing is written, and the bundle has no version; the version
    // assertions then fail rather than the setup.
    QFile info(resources.filePath(QStringLiteral("Info.plist")));
    if (info.open(QIODevice::WriteOnly)) {
        info.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleShortVersionString</key><string>9.8.7</string></dict></plist>\n");
        info.close();
    }
    return Bundle(resources.path(), QStringLiteral("com.example.launch"));
}

} // namespace

class LaunchTests : public QObject {
    Q_OBJECT

    struct Launch {
        // Declared before fixture because fixture's initializer takes its address, and members are
        // initialized in declaration order.
        FakeBackendProxy backendProxy;
        // The immediately invoked lambda builds the options inline, since a default member
        // initializer cannot run statements.
        CompanionFixture fixture{[this] {
            CompanionFixture::Options options;
            options.backendProxy = &backendProxy;
            return options;
        }()};
        FakeGoogleSignInClient google;
        FakeLoginItemService loginItems;
        FakeStatusItem statusItem;
        FakeScreenLayout screens;
        FakeWorkspace workspace;
        FakePermissionRequests permissionRequests;
        FakeMicrophoneAuthorization microphone;
        // Points at the fake by default; a test may point it at a real service before calling
        // make().
        LoginItemService* loginItemService = &loginItems;
        QTemporaryDir resources;
        // Must follow resources, because versionedBundle writes into that folder while this member
        // is initialized.
        const Bundle bundle = versionedBundle(resources);
        // Declared last, so it is destroyed first, before the fakes its platform points to. It is
        // built in make() so tests can change the fakes beforehand.
        std::unique_ptr<CompanionAppDelegate> delegate;

        // The platform holds pointers to this struct's members, so a Launch must outlive its
        // delegate, which the member order ensures.
        void make() {
            AppPlatform platform;
            platform.identityClient = &fixture.identity;
            platform.analyticsClient = &fixture.analytics;
            platform.analyticsConfiguration = {QStringLiteral("key"),
                                               QStringLiteral("https://ingest.example")};
            platform.googleSignInClient = &google;
            platform.loginItemService = loginItemService;
            platform.bundle = &bundle;
            platform.menuBarPanel.statusItem = &statusItem;
            platform.menuBarPanel.screenLayout = &screens;
            platform.menuBarPanel.panelServices = {&fixture.permissions,
                                                   &permissionRequests,
                                                   &microphone,
                                                   &workspace,
                                                   QStringLiteral("/opt/mirelo/mirelo"),
                                                   &fixture.notifications};
            delegate = std::make_unique<CompanionAppDelegate>(fixture.dependencies(), platform);
        }
    };

private slots:
    void aFirstLaunchOpensThePanelAfterADelayAndRegistersTheLoginItem() {
        Launch launch;
        launch.make();
        // The tray icon is up before the identity client is configured (in the program that
        // waits for the keyring).
        int iconsShownAtConfigure = -1;
        // The callback records how many times the icon had been shown at the moment configure
        // runs. Seeing 1 proves the icon came up before configuration.
        launch.fixture.identity.whenConfigured = [&] {
            iconsShownAtConfigure = launch.statusItem.showCount;
        };
        LogCapture log;
        launch.delegate->applicationDidFinishLaunching();
        QCOMPARE(iconsShownAtConfigure, 1);
        // The first two log lines must come in this order. The version is the 9.8.7 from
        // versionedBundle's Info.plist.
        QCOMPARE(log.lines().mid(0, 2), (QStringList{QStringLiteral("🎯 Mirelo: Starting..."),
                                                     QStringLiteral("🎯 Mirelo: Version 9.8.7")}));
        QVERIFY(log.contains(QStringLiteral("🎯 Mirelo: Registered as login item")));
        QCOMPARE(launch.loginItems.registerCount, 1);
        QCOMPARE(launch.fixture.identity.configureCount, 1);
        QCOMPARE(launch.fixture.analytics.setupCount, 1);
        QCOMPARE(launch.fixture.analytics.configuration.host, QStringLiteral("https://ingest.example"));
        QCOMPARE(launch.fixture.analytics.events.first().name, QStringLiteral("app_opened"));
        QCOMPARE(launch.fixture.analytics.events.first().properties.value("app_version").toString(),
                 QStringLiteral("9.8.7"));

        auto* panel = launch.delegate->menuBarPanelManager();
        // Advancing 0.29 and then 0.01 pins the panel's opening to the 0.3-second mark: hidden
        // just before it, shown at it.
        launch.fixture.clock().advance(0.29);
        QVERIFY(!panel->isPanelVisible());
        launch.fixture.clock().advance(0.01);
        QVERIFY(panel->isPanelVisible());
        launch.delegate->applicationWillTerminate();
    }

    // The launch goes on once the remembered sign-in is back; a quit meanwhile ends it there.
    void theLaunchWaitsForTheRememberedSignInAndAQuitMeanwhileEndsIt_data() {
        QTest::addColumn<bool>("quitWhileWaiting");
        QTest::newRow("answered") << false;
        QTest::newRow("quit first") << true;
    }
    void theLaunchWaitsForTheRememberedSignInAndAQuitMeanwhileEndsIt() {
        QFETCH(bool, quitWhileWaiting);
        Launch launch;
        launch.make();
        // Configuration now finishes only after one second of the fake clock, so the launch stops
        // at the sign-in wait.
        launch.fixture.identity.configureSeconds = 1;
        LogCapture log;
        launch.delegate->applicationDidFinishLaunching();
        QCOMPARE(launch.statusItem.showCount, 1);
        // While waiting, the icon is up but analytics is not yet set up and nothing has been sent.
        QCOMPARE(launch.fixture.analytics.setupCount, 0);
        QVERIFY(launch.fixture.analytics.events.isEmpty());
        if (quitWhileWaiting) {
            launch.delegate->applicationWillTerminate();
        }
        // One second completes configuration, and processEvents delivers the queued continuation
        // of the launch. After a quit, that continuation does nothing: no setup and no
        // registration.
        launch.fixture.clock().advance(1);
        QCoreApplication::processEvents();
        const int expected = quitWhileWaiting ? 0 : 1;
        QCOMPARE(launch.fixture.analytics.setupCount, expected);
        QCOMPARE(launch.loginItems.registerCount, expected);
        QCOMPARE(log.contains(QStringLiteral("🎯 Mirelo: Registered as login item")), !quitWhileWaiting);
        if (!quitWhileWaiting) {
            launch.delegate->applicationWillTerminate();
        }
    }

    // The tray icon is up while the launch waits for the remembered sign-in. A click on it then
    // opens the panel once the companion has started, on the state it has by then (before,
    // the permissions are unread and the user is not back, and the panel's buttons would act
    // on a companion not running); a second click takes the opening back.
    void aClickWhileTheLaunchWaitsOpensThePanelOnceTheCompanionHasStarted_data() {
        QTest::addColumn<int>("clicks");
        QTest::newRow("one click") << 1;
        QTest::newRow("two clicks") << 2;
    }
    void aClickWhileTheLaunchWaitsOpensThePanelOnceTheCompanionHasStarted() {
        QFETCH(int, clicks);
        Launch launch;
        // The full setup comes before make(), so the delegate sees a signed-in, fully permitted
        // state once the wait ends.
        launch.fixture.setUpFully();
        launch.fixture.identity.configureSeconds = 1;
        launch.make();
        launch.delegate->applicationDidFinishLaunching();
        auto* panels = launch.delegate->menuBarPanelManager();
        for (int click = 0; click < clicks; ++click) {
            launch.statusItem.click();
        }
        // No panel object exists yet and no profile request was made, so clicks during the wait
        // only set or clear a pending opening.
        QVERIFY(!panels->isPanelVisible());
        QVERIFY(panels->panel() == nullptr);
        QVERIFY(launch.backendProxy.calls(QStringLiteral("/assistant-profiles")).isEmpty());

        launch.fixture.clock().advance(1);
        QCoreApplication::processEvents();
        // One click opens the panel after the wait; a second click cancels it.
        QCOMPARE(panels->isPanelVisible(), clicks == 1);
        if (clicks == 1) {
            auto* view = panels->panel()->content();
            // The panel opened after the wait reflects the restored sign-in: settings rows, active
            // status and the account name.
            QCOMPARE(view->stage(), PanelStage::settingsRows);
            QCOMPARE(view->headerStatusText(), QStringLiteral("Active"));
            auto* account = view->findChild<QLabel*>(QStringLiteral("accountLabel"));
            QVERIFY(account != nullptr && account->isVisibleTo(view));
            QCOMPARE(account->text(), QStringLiteral("Ada"));
        }
        // A fully set-up launch opens nothing of its own; the click's panel stays.
        launch.fixture.clock().advance(1);
        QCOMPARE(panels->isPanelVisible(), clicks == 1);
        // A further click toggles the panel: it closes the one opened and opens one where none
        // was.
        launch.statusItem.click();
        QCOMPARE(panels->isPanelVisible(), clicks != 1);
        launch.delegate->applicationWillTerminate();
    }

    void aFullySetUpLaunchOpensNoPanelAndLogsNothingForAnExistingLoginItem_data() {
        QTest::addColumn<bool>("disabledByUser");
        QTest::newRow("registered") << false;
        // The user's choice to switch it off is left alone.
        QTest::newRow("switched off by the user") << true;
    }
    void aFullySetUpLaunchOpensNoPanelAndLogsNothingForAnExistingLoginItem() {
        QFETCH(bool, disabledByUser);
        Launch launch;
        launch.fixture.setUpFully();
        // The fake reports either an existing registration or a user switch-off, and neither may
        // lead to a register call.
        launch.loginItems.registered = !disabledByUser;
        launch.loginItems.disabledByUser = disabledByUser;
        launch.make();
        LogCapture log;
        launch.delegate->applicationDidFinishLaunching();
        launch.fixture.clock().advance(1);
        QVERIFY(!launch.delegate->menuBarPanelManager()->isPanelVisible());
        QCOMPARE(launch.loginItems.registerCount, 0);
        QVERIFY(log.linesStartingWith(QStringLiteral("🎯 Mirelo: Registered")).isEmpty());
        QVERIFY(log.linesStartingWith(QStringLiteral("⚠️ Mirelo: Failed to register")).isEmpty());
        // With nothing missing the launch shows the overlay instead of the panel.
        QVERIFY(launch.fixture.overlay->visible);
        launch.delegate->applicationWillTerminate();
    }

    void theSameLaunchWithSomethingMissingOpensThePanel_data() {
        QTest::addColumn<bool>("signedOut");
        QTest::newRow("a permission missing") << false;
        QTest::newRow("signed out") << true;
    }
    void theSameLaunchWithSomethingMissingOpensThePanel() {
        QFETCH(bool, signedOut);
        Launch launch;
        launch.fixture.setUpFully();
        // Either the user is cleared or the screen-recording permission is withheld. Each on its
        // own is enough to open the panel at 0.3 seconds.
        if (signedOut) {
            launch.fixture.identity.user.reset();
        } else {
            launch.fixture.permissions.screenRecording = false;
        }
        launch.make();
        launch.delegate->applicationDidFinishLaunching();
        launch.fixture.clock().advance(0.3);
        QVERIFY(launch.delegate->menuBarPanelManager()->isPanelVisible());
        launch.delegate->applicationWillTerminate();
    }

    void theAutostartEntryIsLeftAloneExactlyWhenTheUserSwitchedItOff_data() {
        QTest::addColumn<QByteArray>("switchLine");
        QTest::addColumn<bool>("runsThisProgram");
        QTest::addColumn<bool>("leftAlone");
        QTest::addColumn<LoginItemStatus>("statusAfter");
        QTest::newRow("hidden") << QByteArray("Hidden=true") << true << true
                                << LoginItemStatus::disabledByUser;
        QTest::newRow("gnome switch off") << QByteArray("X-GNOME-Autostart-enabled=false") << true << true
                                          << LoginItemStatus::disabledByUser;
        QTest::newRow("hidden, another copy")
            << QByteArray("Hidden=true") << false << true << LoginItemStatus::disabledByUser;
        QTest::newRow("gnome switch off, another copy") << QByteArray("X-GNOME-Autostart-enabled=false")
                                                        << false << true << LoginItemStatus::disabledByUser;
        QTest::newRow("on, this program")
            << QByteArray("X-GNOME-Autostart-enabled=true") << true << true << LoginItemStatus::enabled;
        // An installed program takes over an entry of another copy, such as a build folder's.
        QTest::newRow("on, another copy")
            << QByteArray("X-GNOME-Autostart-enabled=true") << false << false << LoginItemStatus::enabled;
    }
    void theAutostartEntryIsLeftAloneExactlyWhenTheUserSwitchedItOff() {
        QFETCH(QByteArray, switchLine);
        QFETCH(bool, runsThisProgram);
        QFETCH(bool, leftAlone);
        QFETCH(LoginItemStatus, statusAfter);
        QTemporaryDir autostart;
        // The entry is written before launch, and its Exec is either this path or a build
        // folder's. The real service decides from it whether the entry belongs to this program.
        const QString program = QStringLiteral("/usr/bin/mirelo");
        XdgAutostartLoginItemService service(autostart.path(), QStringLiteral("com.example.mirelo"), program);
        QFile entry(service.entryPath());
        QVERIFY(entry.open(QIODevice::WriteOnly));
        // Entries switched off by Hidden or the desktop-specific key are left alone whichever
        // program they run. An enabled entry of this program is left as is, and an enabled entry
        // of another copy is rewritten and logged as a registration.
        const QByteArray written =
            "[Desktop Entry]\nType=Application\nName=Mirelo\nExec=" +
            (runsThisProgram ? program.toUtf8() : QByteArray("/src/build/bin/mirelo")) + "\n" + switchLine +
            "\n";
        entry.write(written);
        entry.close();

        Launch launch;
        launch.loginItemService = &service;
        launch.make();
        LogCapture log;
        launch.delegate->applicationDidFinishLaunching();
        QVERIFY(entry.open(QIODevice::ReadOnly));
        // A byte-for-byte comparison tells whether the launch rewrote the entry.
        QCOMPARE(entry.readAll() == written, leftAlone);
        QCOMPARE(log.contains(QStringLiteral("🎯 Mirelo: Registered as login item")), !leftAlone);
        QCOMPARE(service.status(), statusAfter);
        launch.delegate->applicationWillTerminate();
    }

    void aFailedLoginItemRegistrationIsLoggedAndLaunchGoesOn() {
        Launch launch;
        // The failure's message must appear in the log line, and the launch must still complete
        // and terminate normally.
        launch.loginItems.failure =
            PlatformError(QStringLiteral("MireloLoginItem"), -2, QStringLiteral("disk full"));
        launch.make();
        LogCapture log;
        launch.delegate->applicationDidFinishLaunching();
        QVERIFY(log.contains(QStringLiteral("⚠️ Mirelo: Failed to register as login item: disk full")));
        launch.delegate->applicationWillTerminate();
    }

    void urlsAreOfferedInOrderUntilOneIsHandled() {
        Launch launch;
        launch.make();
        const QList<QUrl> urls{QUrl("https://a.example/"), QUrl("http://127.0.0.1:5000/?code=x&state=y"),
                               QUrl("https://c.example/")};
        // The fake handles only the second URL. Offering must stop there, so the third URL is
        // never offered.
        launch.google.handledURLs = {urls[1]};
        launch.delegate->openURLs(urls);
        QCOMPARE(launch.google.offered, urls.mid(0, 2));
    }

    void launchingAgainOpensThePanelOnlyWithoutATray_data() {
        QTest::addColumn<bool>("trayAvailable");
        QTest::newRow("no tray host") << false;
        QTest::newRow("a tray host") << true;
    }
    void launchingAgainOpensThePanelOnlyWithoutATray() {
        QFETCH(bool, trayAvailable);
        Launch launch;
        launch.fixture.setUpFully();
        // Whether a tray host exists decides whether a second launch opens the panel, since
        // without a tray there is no icon to click.
        launch.statusItem.available = trayAvailable;
        launch.make();
        launch.delegate->applicationDidFinishLaunching();
        launch.fixture.clock().advance(1);
        QVERIFY(!launch.delegate->menuBarPanelManager()->isPanelVisible());
        launch.delegate->applicationLaunchedAgain();
        QCOMPARE(launch.delegate->menuBarPanelManager()->isPanelVisible(), !trayAvailable);
        launch.delegate->applicationWillTerminate();
    }

    void terminatingStopsTheManagerExactlyOnce() {
        Launch launch;
        launch.make();
        launch.delegate->applicationDidFinishLaunching();
        launch.delegate->applicationWillTerminate();
        // A second termination must not cancel dictation again; one cancel call proves the manager
        // was stopped once.
        launch.delegate->applicationWillTerminate();
        QCOMPARE(launch.fixture.dictation->cancelCalls.size(), 1);
    }
};

int main(int argc, char** argv) {
    // Set before the QApplication is constructed so the offscreen platform plugin is the one
    // loaded.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    LaunchTests tests;
    return QTest::qExec(&tests, argc, argv);
}
#include "LaunchTests.moc"
