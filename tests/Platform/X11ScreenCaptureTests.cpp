/*
 * Tests the X11 screen capture service, the screen layout and the companion capturer that combines
 * them. Each asynchronous request is wrapped by collect into an Outcome, and waitFor pumps the Qt
 * event loop until that wrapper finishes. The tests before the desktop ones use the unreachable
 * display or plain image encoding, so they run anywhere. The rest skip unless MIRELO_TEST_DESKTOP
 * is set, and they assume the two-monitor layout described below. Those tests start real windows,
 * read the System V shared-memory table and move the pointer to check segment lifetime, monitor
 * order, image sizes and that the process's own windows are left out.
 */
#include "Clients/CompanionScreenCapturer.h"
#include "Platform/Linux/X11ScreenCaptureService.h"
#include "Platform/Linux/X11ScreenLayout.h"
#include "Support/PlatformError.h"
#include "Support/VirtualClock.h"
#include "TestSupport/ExecutorWaits.h"

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QWidget>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace mirelo;

namespace {

// Passed to every service and capturer made here.
const QString bundleIdentifier = QStringLiteral("com.orveldovan.mirelo.tests");
// No X server listens here.
const QByteArray unreachableDisplay = ":1999";

// The test desktop (scripts/desktop-env.sh): monitor A 1920x1080 at the origin, B 1280x1024
// to its right, both top-aligned; in the global space (y up, A's height 1080) B's frame
// starts at y 56.
const QRectF frameOfA(0, 0, 1920, 1080);
// B is 1024 high and A is 1080, so with y up and both top-aligned B's bottom edge sits at 1080 -
// 1024 = 56.
const QRectF frameOfB(1920, 56, 1280, 1024);

// Only whether the variable is set counts, not its value; main also picks the Qt platform from it.
bool hasDesktop() {
    return qEnvironmentVariableIsSet("MIRELO_TEST_DESKTOP");
}

// When the awaited task ends through one of the two caught exceptions or normally, exactly one of
// value, error and cancelled is set; resumedOn tells the tests which thread continued the
// coroutine.
template <typename T> struct Outcome {
    std::optional<T> value;
    std::optional<PlatformError> error;
    bool cancelled = false;
    QThread* resumedOn = nullptr;
};

// The Outcome pointer is written after the task suspends, so the caller must keep the Outcome
// alive until the returned task reports isFinished.
template <typename T> Task<void> collect(Task<T> task, Outcome<T>* outcome) {
    try {
        outcome->value = co_await task;
    } catch (const PlatformError& error) {
        outcome->error = error;
    } catch (const CancellationError&) {
        outcome->cancelled = true;
    }
    // Set on every path that reaches it, so tests can compare it with the GUI thread whatever the
    // result was.
    outcome->resumedOn = QThread::currentThread();
}

// The service's results come back through the event loop.
template <typename T> Outcome<T> waitFor(Task<T> task) {
    Outcome<T> outcome;
    const Task<void> collecting = collect(std::move(task), &outcome);
    QElapsedTimer guard;
    guard.start();
    // Pumps events in slices of at most 50 ms for up to 20000 ms; a request that is still pending
    // after that counts as hung.
    while (!collecting.isFinished() && guard.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // Returning here instead would leave the unfinished coroutine holding a pointer to the local
    // outcome, so the whole run is aborted.
    if (!collecting.isFinished()) {
        qFatal("a capture request did not end");
    }
    return outcome;
}

// The wide thresholds (above 200, below 80) absorb the colour drift of JPEG compression and
// scaling.
bool isMagenta(QRgb pixel) {
    return qRed(pixel) > 200 && qGreen(pixel) < 80 && qBlue(pixel) > 200;
}
bool isGreen(QRgb pixel) {
    return qRed(pixel) < 80 && qGreen(pixel) > 200 && qBlue(pixel) < 80;
}

// Visits every pixel, so it costs width times height calls; the tests use it to demand that a
// colour is entirely absent.
int pixelsWhere(const QImage& image, bool (*test)(QRgb)) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += test(image.pixel(x, y)) ? 1 : 0;
        }
    }
    return count;
}

// Paints its whole rectangle in one colour, so any pixel sampled inside its geometry should be
// that colour.
class ColourWidget : public QWidget {
public:
    explicit ColourWidget(QColor colour)
        : m_colour(colour) {}

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), m_colour); }

private:
    QColor m_colour;
};

// A plain green window of another process, managed by the window manager.
class ForeignWindow {
public:
    // Runs the colour-window helper from the test binary's directory with x, y, width, height and
    // a hex colour. It then waits for a line "ready x y w h" and keeps the rectangle the helper
    // reports, which the tests use in place of the requested one. It returns false once 10 s pass
    // with no output.
    bool start(QRect rect) {
        m_process.start(QCoreApplication::applicationDirPath() + "/colour-window",
                        {QString::number(rect.x()), QString::number(rect.y()), QString::number(rect.width()),
                         QString::number(rect.height()), "00ff00"});
        while (m_process.waitForReadyRead(10000)) {
            const QList<QByteArray> words = m_process.readAll().trimmed().split(' ');
            if (words.size() == 5 && words[0] == "ready") {
                m_rect = QRect(words[1].toInt(), words[2].toInt(), words[3].toInt(), words[4].toInt());
                return true;
            }
        }
        return false;
    }
    // Killing and then reaping the helper keeps its green window from lingering into the captures
    // of later tests.
    ~ForeignWindow() {
        m_process.kill();
        m_process.waitForFinished();
    }
    // Empty until start has succeeded.
    QRect rect() const { return m_rect; }

private:
    QProcess m_process;
    QRect m_rect;
};

// The bytes of the shared-memory segments this process made that another process (the X
// server) has attached too.
qint64 sharedSegmentBytes() {
    // Returns -1 if the table can't be read; -1 is never 0 and never at least a monitor's size, so
    // the checks that use it fail.
    QFile table(QStringLiteral("/proc/sysvipc/shm"));
    if (!table.open(QIODevice::ReadOnly)) {
        return -1;
    }
    // Columns are found by their header names, not by fixed positions; a row whose field count
    // differs from the header's is skipped.
    const QList<QByteArray> header = table.readLine().simplified().split(' ');
    const qsizetype size = header.indexOf("size");
    const qsizetype creator = header.indexOf("cpid");
    const qsizetype attached = header.indexOf("nattch");
    qint64 bytes = 0;
    while (!table.atEnd()) {
        const QList<QByteArray> row = table.readLine().simplified().split(' ');
        if (row.size() == header.size() && row[creator].toLongLong() == getpid() &&
            row[attached].toInt() >= 2) {
            // A segment this process made but that only it has attached (nattch 1) is not counted.
            bytes += row[size].toLongLong();
        }
    }
    return bytes;
}

// Matches the frame exactly; if nothing matches, it returns a default-constructed display, which
// makes the later checks fail.
CapturableDisplay displayWithFrame(const ShareableContent& content, const QRectF& frame) {
    for (const CapturableDisplay& display : content.displays) {
        if (display.frame == frame) {
            return display;
        }
    }
    return {};
}

} // namespace

class X11ScreenCaptureTests : public QObject {
    Q_OBJECT

private slots:
    // A connection failure must come back through the capturer as the service's cannotConnect
    // error, name the display in its text and resume on the GUI thread.
    void aDisplayThatCannotBeReachedEndsTheCaptureWithTheConnectionError() {
        X11ScreenCaptureService service(bundleIdentifier, unreachableDisplay);
        X11ScreenLayout layout;
        CompanionScreenCapturer capturer(service, layout, bundleIdentifier);

        const auto outcome = waitFor(capturer.captureAllScreensAsJPEG());

        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->domain(), X11ScreenCaptureService::errorDomain());
        QCOMPARE(outcome.error->code(), int(X11ScreenCaptureService::cannotConnect));
        QVERIFY(outcome.error->localizedDescription().contains(":1999"));
        QCOMPARE(outcome.resumedOn, qApp->thread());
    }

    // Three requests are issued before the service is destroyed. Depending on timing, each ends
    // either with the connection failure or with serviceDestroyed, so both codes are accepted, but
    // none may hang.
    void requestsWaitingWhenTheServiceIsDestroyedStillEnd() {
        auto service = std::make_unique<X11ScreenCaptureService>(bundleIdentifier, unreachableDisplay);
        Outcome<ShareableContent> outcomes[3];
        QList<Task<void>> tasks;
        for (auto& outcome : outcomes) {
            tasks.append(collect(service->shareableContent(), &outcome));
        }

        // Destroys the service while the three requests may still be waiting.
        service.reset();

        for (const Task<void>& task : tasks) {
            QTRY_VERIFY(task.isFinished());
        }
        for (const auto& outcome : outcomes) {
            QVERIFY(outcome.error);
            QCOMPARE(outcome.error->domain(), X11ScreenCaptureService::errorDomain());
            QVERIFY(outcome.error->code() == X11ScreenCaptureService::cannotConnect ||
                    outcome.error->code() == X11ScreenCaptureService::serviceDestroyed);
        }
    }

    // Cancelling one waiting request must end it with CancellationError without breaking the
    // service: a later request still runs and fails only because the display can't be reached.
    void aCancelledWaitEndsAndTheServiceGoesOn() {
        X11ScreenCaptureService service(bundleIdentifier, unreachableDisplay);
        Outcome<ShareableContent> cancelled;
        const Task<void> task = collect(service.shareableContent(), &cancelled);

        task.cancel();

        QTRY_VERIFY(task.isFinished());
        QVERIFY(cancelled.cancelled);
        const auto next = waitFor(service.shareableContent());
        QVERIFY(next.error);
        QCOMPARE(next.error->code(), int(X11ScreenCaptureService::cannotConnect));
    }

    // Encoding needs no display, so the unreachable service is used. The left half is
    // yellow-orange and the right half blue, so the two sample points, (100,100) and (500,300),
    // land on different colours.
    void jpegIsFourTwoZeroAndKeepsTheColours() {
        X11ScreenCaptureService service(bundleIdentifier, unreachableDisplay);
        QImage image(640, 480, QImage::Format_RGB32);
        image.fill(QColor(30, 144, 255));
        QPainter(&image).fillRect(0, 0, 320, 480, QColor(250, 200, 20));

        const auto outcome = waitFor(service.jpegData(image, 0.8));

        QVERIFY(outcome.value && !outcome.value->isEmpty());
        QCOMPARE(outcome.resumedOn, qApp->thread());
        const QByteArray& jpeg = *outcome.value;
        // Start of frame (baseline): the luma component is sampled 2x2, chroma 1x1.
        const qsizetype frame = jpeg.indexOf("\xFF\xC0");
        QVERIFY(frame > 0);
        // In the baseline frame header, after FF C0 come length (2 bytes), precision (1), height
        // (2) and width (2), so +9 is the component count and +11 and +14 are the sampling bytes
        // of the first and second components.
        QCOMPARE(quint8(jpeg[frame + 9]), quint8(3));
        QCOMPARE(quint8(jpeg[frame + 11]), quint8(0x22));
        QCOMPARE(quint8(jpeg[frame + 14]), quint8(0x11));
        const QImage decoded = QImage::fromData(jpeg, "JPG");
        QCOMPARE(decoded.size(), image.size());
        for (const QPoint point : {QPoint(100, 100), QPoint(500, 300)}) {
            const QColor expected = image.pixelColor(point);
            const QColor actual = decoded.pixelColor(point);
            // Each channel may drift by less than 8 after compression; on failure the decoded
            // colour is printed.
            QVERIFY2(qAbs(expected.red() - actual.red()) < 8 && qAbs(expected.green() - actual.green()) < 8 &&
                         qAbs(expected.blue() - actual.blue()) < 8,
                     qPrintable(actual.name()));
        }

        // A null image gives an empty byte array as a value, not an error.
        const auto empty = waitFor(service.jpegData(QImage(), 0.8));
        QVERIFY(empty.value && empty.value->isEmpty());
    }

    // First of the desktop tests: no service before it left a segment behind.
    void theSegmentIsMadeAtTheQuestionAndGivenBackAfterAQuietSpell() {
        if (!hasDesktop()) {
            QSKIP("needs the test desktop (MIRELO_TEST_DESKTOP)");
        }
        // This relies on test order: an earlier desktop test that left a segment attached would
        // break this first comparison.
        QCOMPARE(sharedSegmentBytes(), 0);
        ScopedVirtualClock clock;
        // The quiet spell is in the units of the virtual clock that advance takes.
        constexpr double quiet = 30;
        // A part for each monitor of the test desktop, shared with the X server.
        constexpr qint64 bothMonitors = (1920 * 1080 + 1280 * 1024) * 4;
        X11ScreenCaptureService service(bundleIdentifier, {}, X11ScreenCaptureService::defaultSegmentBudget,
                                        quiet);
        // A failed query yields 1, so it can never pass the comparisons with zero.
        const auto segmentSize = [&] {
            return waitFor(service.segmentSize()).value.value_or(size_t(1));
        };

        // The launch's warm-up keeps nothing; a question's preparation makes the segment
        // without a request.
        service.warmUp();
        QCOMPARE(segmentSize(), size_t(0));
        QCOMPARE(sharedSegmentBytes(), 0);
        service.prepareForCapture();
        // Draining the executors lets the segment be made and attached before /proc is read.
        drainAllExecutors();
        QVERIFY(sharedSegmentBytes() >= bothMonitors);

        // Green on B only; A's image must not show it.
        ForeignWindow foreign;
        QVERIFY(foreign.start(QRect(2100, 200, 800, 600)));
        // Captures use X coordinates (y down), where B's top-left is (1920,0), unlike frameOfB's
        // y-up origin.
        const QRect topLeftOfB(1920, 0, 1280, 1024);
        // With the requested rectangle the centre is (2500,500), which becomes (580,500) in B's
        // image; B is captured at its full 1280x1024, so no scaling applies.
        const QPoint inForeignOnB = foreign.rect().center() - topLeftOfB.topLeft();
        DisplayJpegsRequest request;
        request.imageSize = &CompanionScreenCapturer::screenshotSize;
        request.compressionFactor = 0.8;
        // Succeeds only if both images decode at their expected sizes, B shows green at the
        // window's centre and A has no green pixel at all.
        const auto capturesGreenOnBOnly = [&] {
            const auto outcome = waitFor(service.displayJpegs(request));
            if (!outcome.value || outcome.value->size() != 2) {
                return false;
            }
            for (const DisplayJpeg& shot : *outcome.value) {
                const QImage image = QImage::fromData(shot.jpegData, "JPG");
                const bool isB = shot.display.frame == frameOfB;
                if (image.size() != (isB ? QSize(1280, 1024) : QSize(1280, 720)) ||
                    (isB ? !isGreen(image.pixel(inForeignOnB)) : pixelsWhere(image, isGreen) != 0)) {
                    return false;
                }
            }
            return true;
        };
        // Once the window has been drawn.
        QTRY_VERIFY_WITH_TIMEOUT(capturesGreenOnBOnly(), 10000);

        // Each request starts the quiet spell again.
        clock.advance(quiet - 1);
        QVERIFY(capturesGreenOnBOnly());
        clock.advance(quiet - 1);
        QVERIFY(segmentSize() >= size_t(bothMonitors));
        clock.advance(1);
        QCOMPARE(segmentSize(), size_t(0));
        QCOMPARE(sharedSegmentBytes(), 0);

        // The next capture makes it again and its images are right.
        QVERIFY(capturesGreenOnBOnly());
        QVERIFY(sharedSegmentBytes() >= bothMonitors);
        clock.advance(quiet);
        QCOMPARE(segmentSize(), size_t(0));
    }

    void aServiceDestroyedDuringACaptureEndsItsWait() {
        if (!hasDesktop()) {
            QSKIP("needs the test desktop (MIRELO_TEST_DESKTOP)");
        }
        // Round n waits n ms (n million ns) before destroying the service, so over 20 rounds the
        // service disappears at different stages of the capture.
        for (int round = 0; round < 20; ++round) {
            auto service = std::make_unique<X11ScreenCaptureService>(bundleIdentifier);
            Outcome<QList<DisplayJpeg>> outcome;
            DisplayJpegsRequest request;
            request.imageSize = &CompanionScreenCapturer::screenshotSize;
            request.compressionFactor = 0.8;
            const Task<void> task = collect(service->displayJpegs(request), &outcome);
            // Each round lets the capture get a little further before the service goes.
            QElapsedTimer wait;
            wait.start();
            while (wait.nsecsElapsed() < round * 1'000'000) {
                QCoreApplication::processEvents();
            }

            service.reset();

            QTRY_VERIFY(task.isFinished());
            // Either the whole request ends with serviceDestroyed, or it returns both monitors. In
            // that case each shot carries either its own serviceDestroyed error or a JPEG that
            // decodes at its stated size.
            if (outcome.error) {
                QCOMPARE(outcome.error->code(), int(X11ScreenCaptureService::serviceDestroyed));
                continue;
            }
            QVERIFY(outcome.value);
            QCOMPARE(outcome.value->size(), 2);
            for (const DisplayJpeg& shot : *outcome.value) {
                if (shot.error) {
                    try {
                        // The stored exception_ptr is rethrown so its code can be read; only
                        // PlatformError is inspected here.
                        std::rethrow_exception(shot.error);
                    } catch (const PlatformError& error) {
                        QCOMPARE(error.code(), int(X11ScreenCaptureService::serviceDestroyed));
                    }
                } else {
                    QCOMPARE(QImage::fromData(shot.jpegData, "JPG").size(), shot.size);
                }
            }
        }
    }

    void everyMonitorKeepsItsOwnImageWhateverTheSegmentHolds_data() {
        QTest::addColumn<qulonglong>("segmentBudget");
        QTest::newRow("a part for each monitor") << qulonglong(X11ScreenCaptureService::defaultSegmentBudget);
        // A budget of 1 byte is far below one monitor's 1920*1080*4 bytes, yet each monitor must
        // still get its own correct image.
        QTest::newRow("one part, handed on") << qulonglong(1);
    }
    void everyMonitorKeepsItsOwnImageWhateverTheSegmentHolds() {
        if (!hasDesktop()) {
            QSKIP("needs the test desktop (MIRELO_TEST_DESKTOP)");
        }
        QFETCH(qulonglong, segmentBudget);
        // Green on B only; A's image must not show it.
        ForeignWindow foreign;
        QVERIFY(foreign.start(QRect(2100, 200, 800, 600)));
        const QRect topLeftOfB(1920, 0, 1280, 1024);
        // The window must lie wholly within B, or green in A's image would be expected rather than
        // a fault.
        QVERIFY(topLeftOfB.contains(foreign.rect()));
        X11ScreenCaptureService service(bundleIdentifier, {}, size_t(segmentBudget));
        DisplayJpegsRequest request;
        request.imageSize = &CompanionScreenCapturer::screenshotSize;
        request.compressionFactor = 0.8;
        QImage imageOfA;
        QImage imageOfB;
        const auto capture = [&] {
            const auto outcome = waitFor(service.displayJpegs(request));
            if (!outcome.value || outcome.value->size() != 2) {
                return false;
            }
            for (const DisplayJpeg& shot : *outcome.value) {
                (shot.display.frame == frameOfA ? imageOfA : imageOfB) =
                    QImage::fromData(shot.jpegData, "JPG");
            }
            return true;
        };
        const QPoint inForeignOnB = foreign.rect().center() - topLeftOfB.topLeft();

        // Once the window has been drawn.
        QTRY_VERIFY_WITH_TIMEOUT(capture() && isGreen(imageOfB.pixel(inForeignOnB)), 10000);

        QCOMPARE(imageOfA.size(), QSize(1280, 720));
        QCOMPARE(imageOfB.size(), QSize(1280, 1024));
        QCOMPARE(pixelsWhere(imageOfA, isGreen), 0);
    }

    void theLayoutHasEveryMonitorWithTheCaptureDisplayIdAndTheMouseLocation() {
        if (!hasDesktop()) {
            QSKIP("needs the test desktop (MIRELO_TEST_DESKTOP)");
        }
        X11ScreenCaptureService service(bundleIdentifier);
        X11ScreenLayout layout;
        const auto content = waitFor(service.shareableContent());
        QVERIFY(content.value);

        const QList<ScreenDescription> screens = layout.screens();

        QCOMPARE(screens.size(), 2);
        QCOMPARE(screens[0].frame, frameOfA);
        QCOMPARE(screens[1].frame, frameOfB);
        QCOMPARE(content.value->displays.size(), 2);
        QCOMPARE(screens[0].displayId, displayWithFrame(*content.value, frameOfA).displayId);
        QCOMPARE(screens[1].displayId, displayWithFrame(*content.value, frameOfB).displayId);
        // The two monitors must not share an id, or matching them by frame above would prove
        // nothing.
        QVERIFY(*screens[0].displayId != *screens[1].displayId);
        QVERIFY(screens[1].visibleFrame.isValid() && frameOfB.contains(screens[1].visibleFrame));

        QCursor::setPos(2500, 100);
        // The pointer is set in X coordinates (y down); in the y-up global space y becomes 1080 -
        // 100 = 980.
        QCOMPARE(layout.mouseLocation(), QPointF(2500, 980));
    }

    void theCursorMonitorComesFirstWithItsLabelAndFrame_data() {
        QTest::addColumn<QPoint>("pointer");
        QTest::addColumn<QRectF>("firstFrame");
        QTest::addColumn<QSize>("firstSize");
        QTest::addColumn<QRectF>("secondFrame");
        QTest::addColumn<QSize>("secondSize");
        // Each row puts the pointer on one monitor; that monitor must come first, with the other
        // second.
        QTest::newRow("pointer on B")
            << QPoint(2500, 500) << frameOfB << QSize(1280, 1024) << frameOfA << QSize(1280, 720);
        QTest::newRow("pointer on A")
            << QPoint(100, 1000) << frameOfA << QSize(1280, 720) << frameOfB << QSize(1280, 1024);
    }
    void theCursorMonitorComesFirstWithItsLabelAndFrame() {
        if (!hasDesktop()) {
            QSKIP("needs the test desktop (MIRELO_TEST_DESKTOP)");
        }
        QFETCH(QPoint, pointer);
        QFETCH(QRectF, firstFrame);
        QFETCH(QSize, firstSize);
        QFETCH(QRectF, secondFrame);
        QFETCH(QSize, secondSize);
        X11ScreenCaptureService service(bundleIdentifier);
        X11ScreenLayout layout;
        CompanionScreenCapturer capturer(service, layout, bundleIdentifier);
        QCursor::setPos(pointer);

        const auto outcome = waitFor(capturer.captureAllScreensAsJPEG());

        QVERIFY(outcome.value);
        const QList<CompanionScreenCapture>& captures = *outcome.value;
        QCOMPARE(captures.size(), 2);
        // The labels are compared as exact strings, dash included.
        QCOMPARE(captures[0].label,
                 QStringLiteral("screen 1 of 2 — cursor is on this screen (primary focus)"));
        QVERIFY(captures[0].isCursorScreen);
        QCOMPARE(captures[0].displayFrame, firstFrame);
        QCOMPARE(captures[1].label, QStringLiteral("screen 2 of 2 — secondary screen"));
        QVERIFY(!captures[1].isCursorScreen);
        QCOMPARE(captures[1].displayFrame, secondFrame);
        // A's 1920x1080 is expected at 1280x720 and B at its own 1280x1024, both in the reported
        // sizes and in the decoded JPEG.
        const QSize sizes[] = {firstSize, secondSize};
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(
                QSize(int(captures[i].screenshotWidthInPixels), int(captures[i].screenshotHeightInPixels)),
                sizes[i]);
            QCOMPARE(QImage::fromData(captures[i].imageData, "JPG").size(), sizes[i]);
        }
    }

    void imagesHaveTheRequestedSize_data() {
        QTest::addColumn<QRectF>("frame");
        QTest::addColumn<QSize>("size");
        // 320x240 is 4:3 while A is 16:9, and 2400x1350 enlarges A by 1.25, so the output must
        // take the requested size even when that changes the aspect ratio or upscales.
        QTest::newRow("screen-content check of A") << frameOfA << QSize(320, 240);
        QTest::newRow("B at its own size") << frameOfB << QSize(1280, 1024);
        QTest::newRow("A enlarged") << frameOfA << QSize(2400, 1350);
    }
    void imagesHaveTheRequestedSize() {
        if (!hasDesktop()) {
            QSKIP("needs the test desktop (MIRELO_TEST_DESKTOP)");
        }
        QFETCH(QRectF, frame);
        QFETCH(QSize, size);
        X11ScreenCaptureService service(bundleIdentifier);
        const auto content = waitFor(service.shareableContent());
        QVERIFY(content.value);

        const auto image = waitFor(
            service.captureImage(displayWithFrame(*content.value, frame), {}, size.width(), size.height()));

        QVERIFY(image.value);
        QCOMPARE(image.value->size(), size);
    }

    void ownWindowsAreLeftOutAndWhatIsBelowThemShows_data() {
        QTest::addColumn<bool>("overlay");
        QTest::newRow("managed panel") << false;
        // This row bypasses the window manager and draws translucently on top, so it is not
        // managed like the panel row.
        QTest::newRow("translucent overlay outside the window manager") << true;
    }
    void ownWindowsAreLeftOutAndWhatIsBelowThemShows() {
        if (!hasDesktop()) {
            QSKIP("needs the test desktop (MIRELO_TEST_DESKTOP)");
        }
        QFETCH(bool, overlay);
        ForeignWindow foreign;
        // The foreign window at (300,200) 800x600 lies under the own widget at (500,350) 240x180.
        QVERIFY(foreign.start(QRect(300, 200, 800, 600)));
        ColourWidget own(Qt::magenta);
        if (overlay) {
            own.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput);
            own.setAttribute(Qt::WA_TranslucentBackground);
        }
        own.setGeometry(500, 350, 240, 180);
        own.show();
        QVERIFY(QTest::qWaitForWindowExposed(&own));
        const QPoint centre = own.geometry().center();
        QVERIFY(foreign.rect().contains(centre));
        // Putting the pointer on A makes A the first capture that the capturer returns.
        QCursor::setPos(1800, 1000);

        X11ScreenCaptureService service(bundleIdentifier);
        X11ScreenLayout layout;
        const auto content = waitFor(service.shareableContent());
        QVERIFY(content.value);
        const CapturableDisplay monitorA = displayWithFrame(*content.value, frameOfA);
        // 1920x1080 is scaled to 1280x720.
        const QPoint inOwn = centre * 2 / 3;
        // (340,300) becomes (227,200), under the foreign window but left of and above the own
        // widget.
        const QPoint inForeignOnly = (foreign.rect().topLeft() + QPoint(40, 100)) * 2 / 3;

        // Without exclusions our window is there (once it has been drawn).
        QTRY_VERIFY_WITH_TIMEOUT(
            isMagenta(
                waitFor(service.captureImage(monitorA, {}, 1280, 720)).value.value_or(QImage()).pixel(inOwn)),
            10000);

        CompanionScreenCapturer capturer(service, layout, bundleIdentifier);
        const auto outcome = waitFor(capturer.captureAllScreensAsJPEG());

        QVERIFY(outcome.value);
        QCOMPARE(outcome.value->first().displayFrame, frameOfA);
        const QImage image = QImage::fromData(outcome.value->first().imageData, "JPG");
        QVERIFY(isGreen(image.pixel(inOwn)));
        QVERIFY(isGreen(image.pixel(inForeignOnly)));
        // No magenta may remain anywhere, which rules out a frame or edge of the own window being
        // left in.
        QCOMPARE(pixelsWhere(image, isMagenta), 0);
    }
};

int main(int argc, char** argv) {
    // Without the test desktop only the tests that need no display run.
    qputenv("QT_QPA_PLATFORM", hasDesktop() ? "xcb" : "offscreen");
    QApplication app(argc, argv);
    X11ScreenCaptureTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "X11ScreenCaptureTests.moc"
