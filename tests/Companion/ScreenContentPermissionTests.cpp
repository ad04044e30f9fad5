// The screen-content request: one small test capture of the first display, whose success
// grants screen content for good, and the overlay it completes the setup for.

#include "CompanionFixture.h"
#include "FakeScreenCaptureService.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"

#include <QCoreApplication>
#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;

namespace {

// Holds a fixture, a fake capture service listing two displays and one window, and the manager
// built over them; the manager is owned here so a test can destroy it while a request is still
// running.
struct Request {
    CompanionFixture fixture;
    FakeScreenCaptureService capture;
    std::unique_ptr<CompanionManager> manager;

    // Display 7 is listed first, and the successful request is expected to capture that first
    // display.
    Request() {
        capture.content.displays = {CapturableDisplay{7, QRectF(0, 0, 1920, 1080), 1920, 1080},
                                    CapturableDisplay{8, QRectF(1920, 0, 1280, 1024), 1280, 1024}};
        capture.content.windows = {CapturableWindow{41, QStringLiteral("com.orveldovan.mirelo")}};
    }
    // Puts the fake capture service in place of the fixture's own before the manager is made, then
    // starts it.
    CompanionManager& make() {
        auto dependencies = fixture.dependencies();
        dependencies.screenCaptureService = &capture;
        manager = std::make_unique<CompanionManager>(std::move(dependencies));
        manager->start();
        return *manager;
    }
    // As the panel does: the flag first, then the request, to its end.
    void run() {
        manager->setIsRequestingScreenContent(true);
        auto request = manager->requestScreenContentPermission();
        while (!request.isFinished()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        QVERIFY(!manager->isRequestingScreenContent());
    }
    // Counts only permission_granted events whose permission is screen_content; each comparison
    // adds 1 when true and 0 when false.
    int screenContentGrants() const {
        int count = 0;
        for (const auto& event : fixture.analytics.named(QStringLiteral("permission_granted"))) {
            count += event.properties.value(QStringLiteral("permission")) == QStringLiteral("screen_content");
        }
        return count;
    }
};

} // namespace

class ScreenContentPermissionTests : public QObject {
    Q_OBJECT

private slots:
    // A success makes one 320 by 240 capture of the first display with no windows left out, stores
    // the grant and sends a single event.
    void aSuccessfulTestCaptureGrantsScreenContentForGood() {
        Request request;
        auto& manager = request.make();
        LogCapture log;
        request.run();
        QCOMPARE(request.capture.captureRequests.size(), 1);
        const auto& capture = request.capture.captureRequests.first();
        QCOMPARE(capture.displayId, 7u);
        QVERIFY(capture.excludedWindowIds.isEmpty());
        QCOMPARE(capture.width, 320);
        QCOMPARE(capture.height, 240);
        QVERIFY(log.contains(
            QStringLiteral("🔑 Screen content capture result — width: 320, height: 240, didCapture: true")));
        QVERIFY(manager.hasScreenContentPermission());
        QVERIFY(request.fixture.defaults().boolean(DefaultsKey::hasScreenContentPermission));
        QCOMPARE(request.screenContentGrants(), 1);
    }

    // The request can fail while listing shareable content or in the test capture of display 7;
    // both rows expect the same outcome.
    void aFailedRequestEndsWithOneLineAndChangesNothing_data() {
        QTest::addColumn<bool>("contentFails");
        QTest::newRow("shareable content") << true;
        QTest::newRow("test capture") << false;
    }
    void aFailedRequestEndsWithOneLineAndChangesNothing() {
        QFETCH(bool, contentFails);
        Request request;
        const auto error = std::make_exception_ptr(
            PlatformError(QStringLiteral("CompanionScreenCapture"), -3, QStringLiteral("not allowed")));
        if (contentFails) {
            request.capture.contentError = error;
        } else {
            request.capture.captureErrors.insert(7, error);
        }
        auto& manager = request.make();
        LogCapture log;
        request.run();
        // The failure logs one line carrying the error's message, and the grant key is not stored
        // at all, not even as false.
        QCOMPARE(log.linesStartingWith(QStringLiteral("⚠️ Screen content permission request failed: ")),
                 QStringList{QStringLiteral("⚠️ Screen content permission request failed: not allowed")});
        QVERIFY(!manager.hasScreenContentPermission());
        QVERIFY(!request.fixture.defaults().hasStoredValue(DefaultsKey::hasScreenContentPermission));
        QCOMPARE(request.screenContentGrants(), 0);
    }

    // With no display to capture, no capture is attempted and nothing is logged.
    void noDisplayEndsTheRequestSilently() {
        Request request;
        request.capture.content.displays.clear();
        auto& manager = request.make();
        LogCapture log;
        request.run();
        QVERIFY(log.lines().isEmpty());
        QVERIFY(request.capture.captureRequests.isEmpty());
        QVERIFY(!manager.hasScreenContentPermission());
    }

    // A capture that yields no image clears the requesting flag without granting anything.
    void anEmptyImageIsNoGrant() {
        Request request;
        auto& manager = request.make();
        LogCapture log;
        manager.setIsRequestingScreenContent(true);
        manager.applyScreenContentPermissionResult(false);
        QVERIFY(!manager.isRequestingScreenContent());
        QVERIFY(!manager.hasScreenContentPermission());
        QCOMPARE(request.screenContentGrants(), 0);
    }

    // The request that completes the setup shows the companion at once, without the welcome,
    // and leaves "all_permissions_granted" to the next poll.
    void completingTheSetupShowsTheOverlayAtOnce_data() {
        QTest::addColumn<bool>("cursorEnabled");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("shows");
        QTest::newRow("set up, cursor on") << true << true << true;
        QTest::newRow("cursor off") << false << true << false;
        QTest::newRow("signed out") << true << false << false;
    }
    void completingTheSetupShowsTheOverlayAtOnce() {
        QFETCH(bool, cursorEnabled);
        QFETCH(bool, signedIn);
        QFETCH(bool, shows);
        Request request;
        // Everything is set up except screen content, so this request is the last step of the
        // setup.
        request.fixture.setUpFully();
        request.fixture.defaults().remove(DefaultsKey::hasScreenContentPermission);
        request.fixture.defaults().set(DefaultsKey::isBrisolCursorEnabled, cursorEnabled);
        if (!signedIn) {
            request.fixture.identity.user.reset();
        }
        auto& manager = request.make();
        QVERIFY(!manager.isOverlayVisible());
        request.run();
        QCOMPARE(manager.isOverlayVisible(), shows);
        QCOMPARE(request.fixture.overlay->showCount, shows ? 1 : 0);
        QCOMPARE(request.fixture.overlay->shownAfterMarking, shows);
        QVERIFY(request.fixture.analytics.named(QStringLiteral("all_permissions_granted")).isEmpty());
    }

    // The manager is destroyed while its request is pending; the request still finishes, and the
    // log, captured from after the destruction, stays empty.
    void destroyingTheManagerDuringTheRequestEndsItQuietly() {
        Request request;
        auto& manager = request.make();
        manager.setIsRequestingScreenContent(true);
        auto pending = manager.requestScreenContentPermission();
        request.manager.reset();
        LogCapture log;
        while (!pending.isFinished()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        QVERIFY(log.lines().isEmpty());
    }
};

QTEST_GUILESS_MAIN(ScreenContentPermissionTests)
#include "ScreenContentPermissionTests.moc"
