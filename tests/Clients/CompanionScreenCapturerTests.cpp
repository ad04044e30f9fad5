/*
 * Drives CompanionScreenCapturer against a fake capture service and a fake screen layout, with no
 * real displays. ThreeDisplays wires both fakes, and capture runs one captureAllScreensAsJPEG call
 * to the end by pumping the event loop. The tests check the display order with the cursor's
 * display first, and the labels and cursor flags. They also check the frames and sizes each record
 * carries and the 1280 long-side screenshot size. The rest cover skipped displays, error
 * selection, window exclusion, cancellation, and a capture that outlives its capturer.
 */
#include "Clients/CompanionScreenCapturer.h"
#include "Support/PlatformError.h"
#include "fakes/FakeScreenCaptureService.h"
#include "fakes/FakeScreenLayout.h"

#include <QTest>
#include <memory>
#include <optional>

using namespace mirelo;

namespace {

// Used both as the capturer's own bundle identifier and as the owner of window 1 in the exclusion
// test.
const QString ownBundle = QStringLiteral("com.orveldovan.mirelo");

// collect sets one of the three: the captures on success, the PlatformError, or the cancelled
// flag. Any other exception type is not caught here.
struct Outcome {
    QList<CompanionScreenCapture> captures;
    std::optional<PlatformError> error;
    bool cancelled = false;
};

Task<void> collect(Task<QList<CompanionScreenCapture>> task, Outcome* outcome) {
    try {
        outcome->captures = co_await task;
    } catch (const PlatformError& error) {
        outcome->error = error;
    } catch (const CancellationError&) {
        outcome->cancelled = true;
    }
}

// Gives the coroutine up to 10000 event-loop turns. It returns false if the task is still running,
// which capture turns into a fatal stop rather than a hang.
bool runUntilFinished(const Task<void>& task) {
    for (int turn = 0; turn < 10000 && !task.isFinished(); ++turn) {
        QCoreApplication::processEvents();
    }
    return task.isFinished();
}

// Three displays as the service lists them. The first has a screen whose frame is not
// whole points; the third (portrait, left of the primary one) has no screen, so its own
// frame counts.
struct ThreeDisplays {
    FakeScreenCaptureService service;
    FakeScreenLayout layout;

    // The three displays are listed as id, frame, then whole-point width and height; display 33's
    // frame is 1080.5 by 1920.5 while its record size is 1080 by 1920.
    ThreeDisplays() {
        service.content.displays = {
            {11, QRectF(0, 0, 1512, 982), 1512, 982},
            {22, QRectF(1512, 0, 1920, 1080), 1920, 1080},
            {33, QRectF(-1080, -500, 1080.5, 1920.5), 1080, 1920},
        };
        // The id-less screen matches no display. The first entry for 22, at 9000, is overridden by
        // the later one, so only 11 and 22 get a screen's frame.
        layout.screenList = {
            {11, QRectF(0, 0, 1512.7, 982.4), QRectF(0, 0, 1512.7, 950)},
            {std::nullopt, QRectF(5000, 5000, 100, 100), QRectF(5000, 5000, 100, 100)},
            {22, QRectF(9000, 9000, 10, 10), QRectF(9000, 9000, 10, 10)},
            // A later screen with the same id replaces the earlier one.
            {22, QRectF(1512, 0, 1920, 1080), QRectF(1512, 0, 1920, 1050)},
        };
    }

    // A fresh capturer per call, so counters on the fakes reflect only this one capture.
    Outcome capture(const QString& bundleIdentifier = ownBundle) {
        CompanionScreenCapturer capturer(service, layout, bundleIdentifier);
        Outcome outcome;
        const Task<void> task = collect(capturer.captureAllScreensAsJPEG(), &outcome);
        if (!runUntilFinished(task)) {
            qFatal("capture did not finish");
        }
        return outcome;
    }
};

// Reads the display id back out of the fake JPEG bytes. This relies on the fake's payload being
// the prefix "jpeg of " followed by the id.
QList<quint32> displayIdsOf(const QList<CompanionScreenCapture>& captures) {
    QList<quint32> ids;
    for (const CompanionScreenCapture& capture : captures) {
        ids.append(capture.imageData.mid(QByteArray("jpeg of ").size()).toUInt());
    }
    return ids;
}

} // namespace

class CompanionScreenCapturerTests : public QObject {
    Q_OBJECT

private slots:
    void ordersTheCursorDisplayFirstAndLabelsEveryDisplay_data() {
        QTest::addColumn<QPointF>("pointer");
        QTest::addColumn<QList<quint32>>("order");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QList<bool>>("cursorScreens");

        // (2000, 500) lies in display 22's frame (x 1512 to 3432), so 22 moves to the front and
        // the others keep their listed order.
        QTest::newRow("pointer on the second listed")
            << QPointF(2000, 500) << QList<quint32>{22, 11, 33}
            << QStringList{"screen 1 of 3 — cursor is on this screen (primary focus)",
                           "screen 2 of 3 — secondary screen", "screen 3 of 3 — secondary screen"}
            << QList<bool>{true, false, false};
        // (-100, 1000) is inside display 33's own frame (x -1080 to 0.5, y -500 to 1420.5), which
        // counts because 33 has no screen.
        QTest::newRow("pointer on a display without a screen")
            << QPointF(-100, 1000) << QList<quint32>{33, 11, 22}
            << QStringList{"screen 1 of 3 — cursor is on this screen (primary focus)",
                           "screen 2 of 3 — secondary screen", "screen 3 of 3 — secondary screen"}
            << QList<bool>{true, false, false};
        // No frame contains the point: the listed order is kept and no record gets the cursor
        // label.
        QTest::newRow("pointer on no display")
            << QPointF(-5000, -5000) << QList<quint32>{11, 22, 33}
            << QStringList{"screen 1 of 3 — secondary screen", "screen 2 of 3 — secondary screen",
                           "screen 3 of 3 — secondary screen"}
            << QList<bool>{false, false, false};
        // The first screen's right edge (1512.7) is outside it; the second one starts at 1512.
        QTest::newRow("pointer on a shared edge")
            << QPointF(1512.7, 100) << QList<quint32>{22, 11, 33}
            << QStringList{"screen 1 of 3 — cursor is on this screen (primary focus)",
                           "screen 2 of 3 — secondary screen", "screen 3 of 3 — secondary screen"}
            << QList<bool>{true, false, false};
        // A screen's top pixel row lies on its frame's maximum y, which is inside; the minimum
        // y is the row below its bottom row.
        QTest::newRow("pointer on the maximum y edge")
            << QPointF(100, 982.4) << QList<quint32>{11, 22, 33}
            << QStringList{"screen 1 of 3 — cursor is on this screen (primary focus)",
                           "screen 2 of 3 — secondary screen", "screen 3 of 3 — secondary screen"}
            << QList<bool>{true, false, false};
        QTest::newRow("pointer on the minimum y edge")
            << QPointF(100, 0) << QList<quint32>{11, 22, 33}
            << QStringList{"screen 1 of 3 — secondary screen", "screen 2 of 3 — secondary screen",
                           "screen 3 of 3 — secondary screen"}
            << QList<bool>{false, false, false};
        // The order looks at the third display's own frame (1080.5 wide), its record at its
        // whole-point width (1080), which ends before the pointer.
        QTest::newRow("pointer inside an unrounded frame only")
            << QPointF(0.2, 1000) << QList<quint32>{33, 11, 22}
            << QStringList{"screen 1 of 3 — secondary screen", "screen 2 of 3 — secondary screen",
                           "screen 3 of 3 — secondary screen"}
            << QList<bool>{false, false, false};
    }
    // Numbering follows the sorted position, "screen n of 3", and only the cursor's display gets
    // the primary-focus wording.
    void ordersTheCursorDisplayFirstAndLabelsEveryDisplay() {
        QFETCH(QPointF, pointer);
        QFETCH(QList<quint32>, order);
        QFETCH(QStringList, labels);
        QFETCH(QList<bool>, cursorScreens);
        ThreeDisplays setup;
        setup.layout.pointer = pointer;

        const Outcome outcome = setup.capture();

        QVERIFY(!outcome.error);
        QCOMPARE(displayIdsOf(outcome.captures), order);
        QStringList actualLabels;
        QList<bool> actualCursorScreens;
        for (const CompanionScreenCapture& capture : outcome.captures) {
            actualLabels << capture.label;
            actualCursorScreens << capture.isCursorScreen;
        }
        QCOMPARE(actualLabels, labels);
        QCOMPARE(actualCursorScreens, cursorScreens);
        // The pointer position is read once per capture, not once per display.
        QCOMPARE(setup.layout.mouseLocationReads, 1);
        // Every display in one request to the service.
        QCOMPARE(setup.service.displayJpegsRequests, 1);
    }

    // Display 11 takes the screen's unrounded frame but keeps whole-point sizes, and 33 falls back
    // to its own origin.
    void recordsCarryTheScreenFrameOrTheDisplaysOwnAndTheRequestedSize() {
        ThreeDisplays setup;
        setup.layout.pointer = QPointF(10, 10);

        const Outcome outcome = setup.capture();

        QCOMPARE(outcome.captures.size(), 3);
        const CompanionScreenCapture& first = outcome.captures[0];
        QCOMPARE(first.imageData, FakeScreenCaptureService::jpegFor(11));
        QCOMPARE(first.displayFrame, QRectF(0, 0, 1512.7, 982.4));
        QCOMPARE(first.displayWidthInPoints, 1512);
        QCOMPARE(first.displayHeightInPoints, 982);
        // 1512 by 982 scaled so the long side is 1280: 982 × 1280 / 1512 = 831.3, kept as 831.
        QCOMPARE(first.screenshotWidthInPixels, 1280);
        QCOMPARE(first.screenshotHeightInPixels, 831);

        QCOMPARE(outcome.captures[1].displayFrame, QRectF(1512, 0, 1920, 1080));

        // No screen: the display's own origin with its whole-point size.
        const CompanionScreenCapture& third = outcome.captures[2];
        QCOMPARE(third.displayFrame, QRectF(-1080, -500, 1080, 1920));
        QCOMPARE(third.displayWidthInPoints, 1080);
        QCOMPARE(third.displayHeightInPoints, 1920);
        // Portrait 1080 by 1920: the height becomes 1280 and the width 1080 × 1280 / 1920 = 720.
        QCOMPARE(third.screenshotWidthInPixels, 720);
        QCOMPARE(third.screenshotHeightInPixels, 1280);

        // One capture request per display, each asking for the computed pixel size at compression
        // 0.8.
        QCOMPARE(setup.service.captureRequests.size(), 3);
        QCOMPARE(setup.service.captureRequests[2].width, 720);
        QCOMPARE(setup.service.captureRequests[2].height, 1280);
        QCOMPARE(setup.service.compressionFactors, (QList<double>{0.8, 0.8, 0.8}));
    }

    void aSingleDisplayHasTheSingleDisplayLabelWhereverThePointerIs_data() {
        QTest::addColumn<QPointF>("pointer");
        QTest::addColumn<bool>("isCursorScreen");
        QTest::newRow("pointer on it") << QPointF(100, 100) << true;
        QTest::newRow("pointer elsewhere") << QPointF(-100, 100) << false;
    }
    void aSingleDisplayHasTheSingleDisplayLabelWhereverThePointerIs() {
        QFETCH(QPointF, pointer);
        QFETCH(bool, isCursorScreen);
        ThreeDisplays setup;
        // Only display 11 remains, and the pointer in the second row is off it. The label is still
        // the single-display one, and only isCursorScreen follows the pointer.
        setup.service.content.displays.resize(1);
        setup.layout.pointer = pointer;

        const Outcome outcome = setup.capture();

        QCOMPARE(outcome.captures.size(), 1);
        QCOMPARE(outcome.captures[0].label, QStringLiteral("user's screen (cursor is here)"));
        QCOMPARE(outcome.captures[0].isCursorScreen, isCursorScreen);
    }

    void screenshotSizeHasALongSideOf1280_data() {
        QTest::addColumn<qint64>("width");
        QTest::addColumn<qint64>("height");
        QTest::addColumn<QSize>("size");
        QTest::newRow("1512 x 982") << qint64(1512) << qint64(982) << QSize(1280, 831);
        QTest::newRow("1920 x 1080") << qint64(1920) << qint64(1080) << QSize(1280, 720);
        QTest::newRow("1080 x 1920 portrait") << qint64(1080) << qint64(1920) << QSize(720, 1280);
        QTest::newRow("1000 x 1000 square") << qint64(1000) << qint64(1000) << QSize(1280, 1280);
        // 1440 × 1280 / 3440 = 535.8 gives 535, so the short side is truncated rather than
        // rounded.
        QTest::newRow("3440 x 1440 wide") << qint64(3440) << qint64(1440) << QSize(1280, 535);
        // Smaller displays are scaled up too: 600 × 1280 / 800 = 960.
        QTest::newRow("800 x 600 smaller") << qint64(800) << qint64(600) << QSize(1280, 960);
    }
    void screenshotSizeHasALongSideOf1280() {
        QFETCH(qint64, width);
        QFETCH(qint64, height);
        QFETCH(QSize, size);
        QCOMPARE(CompanionScreenCapturer::screenshotSize(width, height), size);
    }

    // Numbering counts every listed display, so 33 stays "3 of 3" after 22 yields no JPEG and is
    // dropped.
    void aDisplayWithoutJpegIsSkippedWithoutRenumbering() {
        ThreeDisplays setup;
        setup.layout.pointer = QPointF(10, 10);
        setup.service.displaysWithoutJpeg = {22};

        const Outcome outcome = setup.capture();

        QCOMPARE(displayIdsOf(outcome.captures), (QList<quint32>{11, 33}));
        QCOMPARE(outcome.captures[0].label,
                 QStringLiteral("screen 1 of 3 — cursor is on this screen (primary focus)"));
        QCOMPARE(outcome.captures[1].label, QStringLiteral("screen 3 of 3 — secondary screen"));
    }

    void failures_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QPointF>("pointer");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QList<quint32>>("requestedDisplays");

        // The display list itself fails: its error passes through unchanged and no display is
        // requested.
        QTest::newRow("displays cannot be read") << "content" << QPointF(10, 10) << "X11ScreenCapture" << -11
                                                 << "Cannot connect" << QList<quint32>{};
        // An empty display list fails with code -1 before any capture request.
        QTest::newRow("no display") << "no display" << QPointF(10, 10) << "CompanionScreenCapture" << -1
                                    << "No display available for capture" << QList<quint32>{};
        // One failing display fails the whole capture even though all three were requested.
        QTest::newRow("second display fails") << "second display" << QPointF(10, 10) << "X11ScreenCapture"
                                              << -12 << "lost" << QList<quint32>{11, 22, 33};
        // 22 and 33 fail; with the pointer on 33 it comes first, so its error is the one.
        QTest::newRow("two fail: the error of the first in the order")
            << "second and third display" << QPointF(-100, 1000) << "X11ScreenCapture" << -14 << "gone 33"
            << QList<quint32>{11, 22, 33};
        // When every display yields no JPEG, the capture fails with code -2 instead of returning
        // an empty list.
        QTest::newRow("no display gives a JPEG")
            << "no jpeg" << QPointF(10, 10) << "CompanionScreenCapture" << -2
            << "Failed to capture any screen" << QList<quint32>{11, 22, 33};
    }
    // Each row arranges one failure on the fakes, then checks the error, the absence of captures,
    // and which displays were requested.
    void failures() {
        QFETCH(QString, failure);
        QFETCH(QPointF, pointer);
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(QString, description);
        QFETCH(QList<quint32>, requestedDisplays);
        ThreeDisplays setup;
        setup.layout.pointer = pointer;
        if (failure == "content") {
            setup.service.contentError = std::make_exception_ptr(PlatformError(domain, code, description));
        } else if (failure == "no display") {
            setup.service.content.displays.clear();
        } else if (failure == "second display") {
            setup.service.captureErrors.insert(
                22, std::make_exception_ptr(PlatformError(domain, code, description)));
        } else if (failure == "second and third display") {
            setup.service.captureErrors.insert(
                22, std::make_exception_ptr(PlatformError(domain, code, QStringLiteral("gone 22"))));
            setup.service.captureErrors.insert(
                33, std::make_exception_ptr(PlatformError(domain, code, description)));
        } else {
            setup.service.displaysWithoutJpeg = {11, 22, 33};
        }

        const Outcome outcome = setup.capture();

        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->domain(), domain);
        QCOMPARE(outcome.error->code(), code);
        QCOMPARE(outcome.error->localizedDescription(), description);
        QVERIFY(outcome.captures.isEmpty());
        QList<quint32> requested;
        for (const auto& request : setup.service.captureRequests) {
            requested.append(request.displayId);
        }
        // Requests go out in the service's listed order, 11, 22, 33, even when the pointer puts 33
        // first for choosing the error.
        QCOMPARE(requested, requestedDisplays);
    }

    void excludesTheWindowsOfThisProgramFromEveryDisplay_data() {
        QTest::addColumn<QString>("bundleIdentifier");
        QTest::addColumn<QList<quint32>>("excluded");
        // Windows 1 to 4 are owned by this program, another application, nobody, and an
        // application with an empty identifier.
        QTest::newRow("with a bundle identifier") << ownBundle << QList<quint32>{1};
        // With no identifier, only the owner-less window 3 is excluded; window 4, whose owner has
        // an empty identifier, is not.
        QTest::newRow("without one, windows without an owner") << QString() << QList<quint32>{3};
    }
    void excludesTheWindowsOfThisProgramFromEveryDisplay() {
        QFETCH(QString, bundleIdentifier);
        QFETCH(QList<quint32>, excluded);
        ThreeDisplays setup;
        setup.service.content.windows = {
            {1, ownBundle}, {2, QStringLiteral("XTerm")}, {3, std::nullopt}, {4, QString()}};

        const Outcome outcome = setup.capture(bundleIdentifier);

        QCOMPARE(outcome.captures.size(), 3);
        // Every display's request carries the same exclusion list.
        for (const auto& request : setup.service.captureRequests) {
            QCOMPARE(request.excludedWindowIds, excluded);
        }
    }

    void cancellingTheWaitingTaskEndsTheCaptureAtTheWaitInProgress() {
        ThreeDisplays setup;
        CompanionScreenCapturer capturer(setup.service, setup.layout, ownBundle);
        Outcome outcome;
        const Task<void> task = collect(capturer.captureAllScreensAsJPEG(), &outcome);
        // The single service request is already made before any event is processed; the capture is
        // waiting on it when cancelled.
        QCOMPARE(setup.service.displayJpegsRequests, 1);

        task.cancel();

        QVERIFY(runUntilFinished(task));
        // Cancellation surfaces as CancellationError, with no captures returned.
        QVERIFY(outcome.cancelled);
        QVERIFY(outcome.captures.isEmpty());
    }

    // Destroying the capturer mid-capture does not stop the running task; it still finishes with
    // all three records.
    void aCaptureGoesOnWhenTheCapturerIsDestroyed() {
        ThreeDisplays setup;
        Outcome outcome;
        auto capturer = std::make_unique<CompanionScreenCapturer>(setup.service, setup.layout, ownBundle);
        const Task<void> task = collect(capturer->captureAllScreensAsJPEG(), &outcome);

        capturer.reset();

        QVERIFY(runUntilFinished(task));
        QCOMPARE(outcome.captures.size(), 3);
    }
};

QTEST_GUILESS_MAIN(CompanionScreenCapturerTests)
#include "CompanionScreenCapturerTests.moc"
