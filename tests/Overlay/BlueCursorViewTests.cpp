// The cursor companion's behaviour in virtual time: following, the indicator, the flight to
// a published element, the pointing bubble, the hold, the return, cancelling and snapping back.

#include "Overlay/AnimatedValue.h"
#include "Overlay/BlueCursorView.h"
#include "Overlay/BlueCursorWaveformView.h"
#include "Overlay/BlueCursorWidget.h"
#include "Overlay/CompanionBubbleStyle.h"
#include "Overlay/CompanionFlight.h"
#include "OverlayTestSupport.h"
#include "Platform/GlobalCoordinates.h"
#include "Support/VirtualClock.h"

#include <QImage>
#include <QLineF>
#include <QPainter>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace mirelo;
using namespace mirelo::test;

namespace {

// A 1440 by 900 screen at the global origin, used by most tests; globalFromView flips y against
// its height.
const QRectF kMainScreen(0, 0, 1440, 900);
// Wide enough for a flight of 2000 points.
const QRectF kLargeScreen(0, 0, 2560, 1600);
// One millisecond: the step advanceUntil takes, and the slack allowed in timing checks.
constexpr double kStep = 0.001;

// Converts view space (origin at the screen's top-left, y down) to global space (y up). On
// kMainScreen, view (500, 400) becomes global (500, 900 - 400) = (500, 500).
QPointF globalFromView(const QRectF& screen, QPointF viewPoint) {
    return {viewPoint.x() + screen.left(), screen.top() + screen.height() - viewPoint.y()};
}

// Two points count as equal when the distance between them is at most tolerance, which defaults to
// 1e-6.
bool fuzzyEqual(QPointF a, QPointF b, double tolerance = 1e-6) {
    return QLineF(a, b).length() <= tolerance;
}

} // namespace

class BlueCursorViewTests : public QObject {
    Q_OBJECT

private:
    // Rebuilt in init for every test. The raw pointers below point into it and are valid only
    // until cleanup resets it.
    std::unique_ptr<VirtualCompanionEnvironment> m_environment;
    VirtualClock* m_clock = nullptr;
    testing::FakeCompanionOverlayState* m_companion = nullptr;
    FakePointerTracker* m_pointer = nullptr;
    // cleanup clears these before resetting the environment, because each view holds references to
    // the companion state and pointer tracker.
    std::vector<std::unique_ptr<BlueCursorView>> m_views;

    BlueCursorView& showView(const QRectF& screen) {
        // handleAppear runs right after construction, so the view starts following at the current
        // virtual time. The returned reference stays valid as the vector grows, because the vector
        // holds unique_ptrs.
        m_views.push_back(std::make_unique<BlueCursorView>(screen, false, *m_companion, *m_pointer));
        m_views.back()->handleAppear();
        return *m_views.back();
    }
    void movePointer(const QRectF& screen, QPointF viewPoint) {
        m_pointer->moveTo(globalFromView(screen, viewPoint));
    }
    void advance(double seconds) { m_clock->advance(seconds); }
    double now() const { return m_clock->now(); }
    // Steps time by a millisecond until `condition` holds; the time taken, or none after `limit`.
    std::optional<double> advanceUntil(const std::function<bool()>& condition, double limit = 10) {
        // The condition is checked before each step, so one that already holds returns 0. The
        // limit is tested only when the condition fails, so a result of nullopt means more than
        // limit seconds of virtual time passed.
        const double start = now();
        while (!condition()) {
            if (now() - start > limit) {
                return std::nullopt;
            }
            advance(kStep);
        }
        return now() - start;
    }
    // The companion at `start` (view space), an element published so that the flight ends at `target`.
    BlueCursorView& startFlight(const QRectF& screen, QPointF start, QPointF target,
                                std::optional<QString> bubbleText = std::nullopt) {
        // The companion sits at the pointer plus kCursorOffset. Subtracting the offset puts the
        // companion itself at start: pointer (500, 400) shows the companion at (535, 425) in
        // followsThePointerOnItsScreenOnly.
        movePointer(screen, start - BlueCursorView::kCursorOffset);
        BlueCursorView& view = showView(screen);
        // The view aims 8 points right and 12 points down of a published element (in view space).
        // Publishing target minus (8, 12) therefore makes the flight end exactly at target.
        m_companion->publishPointing(globalFromView(screen, target - QPointF(8, 12)), screen, bubbleText);
        // A zero advance lets the views react to the publication without moving time, so the
        // flight starts at the current instant.
        advance(0);
        return view;
    }
    static bool isPointing(const BlueCursorView& view) {
        return view.dovanNavigationMode() == DovanNavigationMode::pointingAtTarget;
    }
    static bool isFollowing(const BlueCursorView& view) {
        return view.dovanNavigationMode() == DovanNavigationMode::followingCursor;
    }

private slots:
    // A fresh environment per test restarts virtual time, so no pointing, voice state or pointer
    // position carries over.
    void init() {
        m_environment = std::make_unique<VirtualCompanionEnvironment>();
        m_clock = &m_environment->time.clock();
        m_companion = &m_environment->companion;
        m_pointer = &m_environment->pointer;
    }

    void cleanup() {
        m_views.clear();
        m_environment.reset();
    }

    void followsThePointerOnItsScreenOnly() {
        // A second screen directly right of the main one; x 1440 is the main screen's right edge.
        const QRectF second(1440, 0, 1280, 1024);
        movePointer(kMainScreen, {500, 400});
        BlueCursorView& main = showView(kMainScreen);
        BlueCursorView& other = showView(second);
        // Pointer (500, 400) plus the cursor offset gives (535, 425).
        QCOMPARE(main.cursorPosition(), QPointF(535, 425));
        QVERIFY(main.isCursorOnThisScreen());
        QVERIFY(!other.isCursorOnThisScreen());

        // Within one tick the companion changes screens, with no fade.
        m_pointer->moveTo(globalFromView(second, {10, 300}));
        advance(BlueCursorView::kFollowInterval);
        // In the second view's space the companion is at (10, 300) plus the offset, that is (45,
        // 325).
        QCOMPARE(other.cursorPosition(), QPointF(45, 325));
        // The main view's dot is already zero and the other view's is full in the same tick, so no
        // fade runs between them.
        QCOMPARE(main.frameAt(now()).dotOpacity, 0.0);
        QCOMPARE(other.frameAt(now()).dotOpacity, 1.0);
        // The maximum edge belongs to the next screen.
        m_pointer->moveTo({1440, 500});
        advance(BlueCursorView::kFollowInterval);
        QVERIFY(!main.isCursorOnThisScreen());
        QVERIFY(other.isCursorOnThisScreen());
    }

    // Pixels as X and Qt give them (top-left, y down) against the primary monitor
    // (0, 0, 1920, 1080) and a second one beside or below it: every row and column of a
    // monitor is on its screen, and on that one alone.
    void everyPixelOfAMonitorIsOnItsScreenAlone_data() {
        QTest::addColumn<QRect>("second");
        QTest::addColumn<QPoint>("pixel");
        QTest::addColumn<int>("screen"); // -1: none
        // The beside monitor is 1024 rows tall against the primary's 1080, so rows 1024 to 1079 at
        // x 1920 and above belong to no monitor.
        const QRect beside(1920, 0, 1280, 1024);
        const QRect below(0, 1080, 1920, 1080);
        QTest::newRow("top row") << beside << QPoint(100, 0) << 0;
        QTest::newRow("bottom row") << beside << QPoint(100, 1079) << 0;
        QTest::newRow("left column") << beside << QPoint(0, 500) << 0;
        QTest::newRow("column before the seam") << beside << QPoint(1919, 500) << 0;
        QTest::newRow("column after the seam") << beside << QPoint(1920, 500) << 1;
        QTest::newRow("top row beside") << beside << QPoint(2000, 0) << 1;
        QTest::newRow("bottom row beside") << beside << QPoint(2000, 1023) << 1;
        QTest::newRow("last column beside") << beside << QPoint(3199, 500) << 1;
        // Row 1024 is one past the beside monitor's last row, 1023, so neither view may claim it.
        QTest::newRow("below the shorter monitor") << beside << QPoint(2000, 1024) << -1;
        QTest::newRow("top row above") << below << QPoint(100, 0) << 0;
        QTest::newRow("row above the seam") << below << QPoint(100, 1079) << 0;
        QTest::newRow("row below the seam") << below << QPoint(100, 1080) << 1;
        QTest::newRow("bottom row below") << below << QPoint(100, 2159) << 1;
    }
    void everyPixelOfAMonitorIsOnItsScreenAlone() {
        QFETCH(QRect, second);
        QFETCH(QPoint, pixel);
        QFETCH(int, screen);
        const QRect primary(0, 0, 1920, 1080);
        // All three conversions use the primary's height, so both rectangles and the pixel land in
        // one shared global space.
        const double primaryHeight = primary.height();
        BlueCursorView& first = showView(globalRectFromTopLeft(primary, primaryHeight));
        BlueCursorView& other = showView(globalRectFromTopLeft(second, primaryHeight));
        m_pointer->moveTo(globalPointFromTopLeft(pixel, primaryHeight));
        advance(BlueCursorView::kFollowInterval);
        // A screen value of -1 makes both comparisons expect false.
        QCOMPARE(first.isCursorOnThisScreen(), screen == 0);
        QCOMPARE(other.isCursorOnThisScreen(), screen == 1);
    }

    void indicatorMatchesTheVoiceState_data() {
        QTest::addColumn<CompanionVoiceState>("state");
        QTest::addColumn<bool>("pointerOnScreen");
        QTest::addColumn<bool>("locationPublished");
        QTest::addColumn<double>("dot");
        QTest::addColumn<double>("waveform");
        QTest::addColumn<double>("spinner");
        // The dot, waveform and spinner columns give each indicator's expected opacity. With the
        // pointer on screen and nothing published, exactly one of them is 1 in each of these first
        // four rows.
        QTest::newRow("idle") << CompanionVoiceState::idle << true << false << 1.0 << 0.0 << 0.0;
        QTest::newRow("listening") << CompanionVoiceState::listening << true << false << 0.0 << 1.0 << 0.0;
        QTest::newRow("processing") << CompanionVoiceState::processing << true << false << 0.0 << 0.0 << 1.0;
        QTest::newRow("responding") << CompanionVoiceState::responding << true << false << 1.0 << 0.0 << 0.0;
        // With the pointer off this screen, all three are hidden even while listening.
        QTest::newRow("pointer elsewhere")
            << CompanionVoiceState::listening << false << false << 0.0 << 0.0 << 0.0;
        QTest::newRow("pointing under way") << CompanionVoiceState::idle << true << true << 0.0 << 0.0 << 0.0;
    }

    void indicatorMatchesTheVoiceState() {
        QFETCH(CompanionVoiceState, state);
        QFETCH(bool, pointerOnScreen);
        QFETCH(bool, locationPublished);
        // x -300 is left of the main screen, and no other view exists, so the pointer is on no
        // view's screen.
        movePointer(kMainScreen, pointerOnScreen ? QPointF(300, 300) : QPointF(-300, 300));
        BlueCursorView& view = showView(kMainScreen);
        if (locationPublished) {
            // A display no view belongs to: nobody flies, everybody hides.
            m_companion->publishPointing({5000, 100}, QRectF(4000, 0, 1920, 1080));
        }
        m_companion->setVoiceState(state);
        // 0.3 s is past the longest switch fade tested below, 0.25 s, so the frame shows settled
        // opacities.
        advance(0.3);
        const BlueCursorFrame frame = view.frameAt(now());
        QTEST(frame.dotOpacity, "dot");
        QTEST(frame.waveformOpacity, "waveform");
        QTEST(frame.spinnerOpacity, "spinner");
    }

    void voiceStateSwitchesFadeIn_data() {
        QTest::addColumn<CompanionVoiceState>("from");
        QTest::addColumn<CompanionVoiceState>("to");
        QTest::addColumn<double>("duration");
        // Fading in the dot takes 0.25 s; fading in the waveform or the spinner takes 0.15 s.
        QTest::newRow("to the dot") << CompanionVoiceState::processing << CompanionVoiceState::idle << 0.25;
        QTest::newRow("to the waveform")
            << CompanionVoiceState::idle << CompanionVoiceState::listening << 0.15;
        QTest::newRow("to the spinner")
            << CompanionVoiceState::listening << CompanionVoiceState::processing << 0.15;
    }

    void voiceStateSwitchesFadeIn() {
        QFETCH(CompanionVoiceState, from);
        QFETCH(CompanionVoiceState, to);
        QFETCH(double, duration);
        // Picks the opacity of the indicator the target state shows: the dot for idle, the
        // waveform for listening, otherwise the spinner.
        const auto shown = [to](const BlueCursorFrame& frame) {
            return to == CompanionVoiceState::idle        ? frame.dotOpacity
                   : to == CompanionVoiceState::listening ? frame.waveformOpacity
                                                          : frame.spinnerOpacity;
        };
        movePointer(kMainScreen, {300, 300});
        BlueCursorView& view = showView(kMainScreen);
        m_companion->setVoiceState(from);
        // One second lets the first state's fades finish before the switch.
        advance(1);
        m_companion->setVoiceState(to);
        // frameAt is sampled at later times without advancing the clock, so the fade curve is read
        // directly at its midpoint and its end.
        const double start = now();
        // Ease-in: slow at first, so less than half-way at half the time.
        const double halfWay = shown(view.frameAt(start + duration / 2));
        QVERIFY2(halfWay > 0 && halfWay < 0.5, qPrintable(QString::number(halfWay)));
        QCOMPARE(shown(view.frameAt(start + duration)), 1.0);
    }

    void flightTargetIsOffsetAndHeldInsideTheScreen_data() {
        QTest::addColumn<QPointF>("element");
        QTest::addColumn<QPointF>("target");
        // The target is the element in view space plus (8, 12), kept 20 points inside the screen.
        // (100, 100) becomes view (100, 800) and then (108, 812). (1439, 899) becomes (1447, 13)
        // and is held at (1420, 20). (-50, 450) becomes (-42, 462), and x is held at 20.
        QTest::newRow("near the bottom left") << QPointF(100, 100) << QPointF(108, 812);
        QTest::newRow("top right corner") << QPointF(1439, 899) << QPointF(1420, 20);
        QTest::newRow("beyond the left edge") << QPointF(-50, 450) << QPointF(20, 462);
    }

    void flightTargetIsOffsetAndHeldInsideTheScreen() {
        QFETCH(QPointF, element);
        movePointer(kMainScreen, {700, 450});
        BlueCursorView& view = showView(kMainScreen);
        m_companion->publishPointing(element, kMainScreen);
        advance(0);
        // The mode becomes navigatingToTarget at once; it switches to pointing only when the
        // flight lands.
        QCOMPARE(view.dovanNavigationMode(), DovanNavigationMode::navigatingToTarget);
        QVERIFY(advanceUntil([&] { return isPointing(view); }));
        QTEST(view.cursorPosition(), "target");
    }

    void flightTakesFramesForItsDistance_data() {
        QTest::addColumn<double>("distance");
        QTest::addColumn<int>("frames");
        // Frame counts grow more slowly than distance: 400 points take 36 frames, 1000 take 75 and
        // 2000 only 84.
        QTest::newRow("400") << 400.0 << 36;
        QTest::newRow("1000") << 1000.0 << 75;
        QTest::newRow("2000") << 2000.0 << 84;
    }

    void flightTakesFramesForItsDistance() {
        QFETCH(double, distance);
        QFETCH(int, frames);
        // Checks the count directly, then checks that the view's flight lasts that many 60 Hz
        // frames.
        QCOMPARE(CompanionFlight::frameCountForDistance(distance), frames);

        const QPointF start(100, 800);
        // A horizontal flight on the large screen, so even 2000 points fits: from x 100 to 2100,
        // inside 2560.
        const QPointF target = start + QPointF(distance, 0);
        BlueCursorView& view = startFlight(kLargeScreen, start, target);
        // The companion reaches the target on frame N; the landing follows one frame later.
        const auto reached = advanceUntil([&] { return view.cursorPosition() == target; });
        QVERIFY(reached);
        QVERIFY(!isPointing(view));
        // N frames at 60 Hz take N/60 s; for example, 36 frames take 0.6 s. Two steps of slack
        // cover the millisecond stepping.
        QCOMPARE_LE(std::abs(*reached - frames / 60.0), 2 * kStep);
        const auto landed = advanceUntil([&] { return isPointing(view); });
        QVERIFY(landed);
        // Landing, the switch to pointingAtTarget, comes one 60 Hz frame (about 16.7 ms) after the
        // position reaches the target.
        QCOMPARE_LE(std::abs(*landed - 1 / 60.0), 2 * kStep);
    }

    void flightArcsAboveTheLineAndGrowsTheDotHalfWay_data() {
        QTest::addColumn<double>("distance");
        QTest::addColumn<double>("lift");
        // The lift is 60 for 300 points and 80 for both 400 and 1200, so it stops growing at some
        // distance.
        QTest::newRow("300") << 300.0 << 60.0;
        QTest::newRow("400") << 400.0 << 80.0;
        QTest::newRow("1200") << 1200.0 << 80.0;
    }

    void flightArcsAboveTheLineAndGrowsTheDotHalfWay() {
        QFETCH(double, distance);
        QFETCH(double, lift);
        QCOMPARE(CompanionFlight::arcLiftForDistance(distance), lift);

        const QPointF start(100, 800);
        BlueCursorView& view = startFlight(kLargeScreen, start, start + QPointF(distance, 0));
        const int frames = CompanionFlight::frameCountForDistance(distance);
        // Integer division picks the middle frame, and the extra step makes sure that frame's time
        // has passed.
        advance((frames / 2) / 60.0 + kStep);
        // Half-way in time is half-way along the eased curve: a quarter of the way to the
        // control point's lift above the line.
        QVERIFY(fuzzyEqual(view.cursorPosition(), start + QPointF(distance / 2, -lift / 2), 1e-6));
        // The dot is scaled to 1.3 mid-flight and back to 1.0 once pointing.
        QCOMPARE(view.frameAt(now()).dotScale, 1.3);
        QVERIFY(advanceUntil([&] { return isPointing(view); }));
        QCOMPARE(view.frameAt(now()).dotScale, 1.0);
    }

    void outboundFlightIgnoresThePointer() {
        const QPointF target(900, 300);
        BlueCursorView& view = startFlight(kMainScreen, {100, 700}, target);
        // The pointer moves 0.2 s into the flight, yet the flight must still end at the original
        // target.
        advance(0.2);
        movePointer(kMainScreen, {1300, 850});
        QVERIFY(advanceUntil([&] { return isPointing(view); }));
        QCOMPARE(view.cursorPosition(), target);
    }

    void voiceModeTypesAPhraseHoldsFadesAndFliesBack() {
        // In speaking mode the bubble types out one of navigationPointerPhrases instead of showing
        // a reply, and the pointing ends on its own after a hold.
        m_companion->setPromptInputMode(PromptInputMode::speaking);
        BlueCursorView& view = startFlight(kMainScreen, {100, 700}, {900, 300});
        QVERIFY(advanceUntil([&] { return isPointing(view); }));

        // One character at a time, 30 to 60 ms apart.
        std::vector<double> typedAt{now()};
        // At landing the first character is already showing.
        QString typed = view.navigationBubbleText();
        QCOMPARE(typed.size(), 1);
        while (true) {
            // Waits up to 0.2 s for the next character. No change in that window means the phrase
            // is complete.
            const auto next = advanceUntil([&] { return view.navigationBubbleText() != typed; }, 0.2);
            if (!next) {
                break;
            }
            typed = view.navigationBubbleText();
            // Each gap must lie between 30 and 60 ms, with one step of slack either side.
            QCOMPARE_GE(*next, 0.03 - kStep);
            QCOMPARE_LE(*next, 0.06 + kStep);
            typedAt.push_back(now());
        }
        QVERIFY2(BlueCursorView::navigationPointerPhrases().contains(typed), qPrintable(typed));
        // One timestamp per character, so each character appeared on its own.
        QCOMPARE(qsizetype(typedAt.size()), typed.size());
        // On one line, as wide as the phrase.
        QVERIFY(!view.frameAt(now()).bubbles.front().wrapsText);
        QCOMPARE(view.navigationBubbleSize(), CompanionBubbleStyle::sizeForLine(typed));

        // The hold: 3 s after the typing ends (one typing delay after the last character)
        // the bubble fades over 0.5 s, then the companion flies back.
        const QPointF pointer(400, 500);
        movePointer(kMainScreen, pointer);
        // Stops one step before 3.03 s after the last character. The hold runs 3 s from the end of
        // typing, which is one typing delay (at least 0.03 s) after the last character, so the
        // bubble must still be fully shown here.
        advance(typedAt.back() + 3.03 - kStep - now());
        QCOMPARE(view.navigationBubbleOpacity(), 1.0);
        // navigationBubbleOpacity drops straight to 0 when the fade begins, while the drawn
        // opacity in frameAt eases down. The fade must begin within the longest typing delay,
        // hence a window of 0.03 s plus slack.
        QVERIFY(advanceUntil([&] { return view.navigationBubbleOpacity() == 0.0; }, 0.03 + 2 * kStep));
        const double fadeStart = now();
        // A quarter-second into the 0.5 s fade, the drawn bubble must be part-way faded.
        const double halfFaded = view.frameAt(fadeStart + 0.25).bubbles.front().opacity;
        QVERIFY(halfFaded > 0 && halfFaded < 1);
        // The return starts 0.5 s after the fade begins; this is checked one step before and one
        // step after.
        advance(0.5 - 2 * kStep);
        QVERIFY(!view.isReturningToCursor());
        advance(3 * kStep);
        QVERIFY(view.isReturningToCursor());
        // The return aims at the pointer as moved during the hold, not at the pointer from before
        // the flight.
        QCOMPARE(view.cursorPositionWhenNavigationStarted(), pointer);
        QVERIFY(view.frameAt(now()).bubbles.empty());

        // The published location survives the return and is cleared only once the companion
        // follows again.
        QVERIFY(m_companion->detectedElementScreenLocation());
        QVERIFY(advanceUntil([&] { return isFollowing(view); }));
        QCOMPARE(view.cursorPosition(), pointer + BlueCursorView::kCursorOffset);
        QVERIFY(!m_companion->detectedElementScreenLocation());
        QVERIFY(!m_companion->detectedElementDisplayFrame());
    }

    void textModeReplyPopsInAndStaysUntilCancelled() {
        m_companion->setPromptInputMode(PromptInputMode::text);
        // Too wide for kWrappedWidth on one line, as checked below, yet it must not wrap.
        const QString reply = QStringLiteral("Open the File menu and choose Export, then pick PNG");
        BlueCursorView& view = startFlight(kMainScreen, {100, 700}, {900, 300}, reply);
        QVERIFY(advanceUntil([&] { return isPointing(view); }));
        QCOMPARE(view.navigationBubbleText(), reply);
        // Growing from half size (landing is seen within a millisecond).
        QCOMPARE_LT(view.frameAt(now()).bubbles.front().scale, 0.52);
        // A long reply stays on one line, as wide as its text.
        QCOMPARE(view.navigationBubbleSize(), CompanionBubbleStyle::sizeForLine(reply));
        QCOMPARE_GT(view.navigationBubbleSize().width(), CompanionBubbleStyle::kWrappedWidth);
        // After a second the pop-in has finished at full scale.
        advance(1);
        QCOMPARE(view.frameAt(now()).bubbles.front().scale, 1.0);

        // Text mode has no timed hold: 31 s after landing the companion still points and shows the
        // reply.
        advance(30);
        QVERIFY(isPointing(view));
        QCOMPARE(view.navigationBubbleText(), reply);

        const QPointF pointer(200, 200);
        movePointer(kMainScreen, pointer);
        // Cancelling removes the bubble at once, but the companion keeps pointing for 0.2 s before
        // it returns.
        m_companion->cancelPointing();
        QVERIFY(view.navigationBubbleText().isEmpty());
        QVERIFY(view.frameAt(now()).bubbles.empty());
        advance(0.2 - kStep);
        QVERIFY(isPointing(view));
        advance(2 * kStep);
        QVERIFY(view.isReturningToCursor());
        QVERIFY(advanceUntil([&] { return isFollowing(view); }));
        QCOMPARE(view.cursorPosition(), pointer + BlueCursorView::kCursorOffset);
    }

    void cancelDuringOutboundFlightReturnsFromWhereTheCompanionIs() {
        m_companion->setPromptInputMode(PromptInputMode::text);
        const QPointF start(100, 800);
        const QPointF target(1300, 100);
        BlueCursorView& view = startFlight(kMainScreen, start, target, QStringLiteral("here"));
        // Half a second in, the flight from (100, 800) to (1300, 100) is still under way.
        advance(0.5);
        m_companion->cancelPointing();
        const QPointF atCancel = view.cursorPosition();
        // The outbound flight goes on for 0.2 s.
        advance(0.1);
        QVERIFY(!view.isReturningToCursor());
        QVERIFY(view.cursorPosition() != atCancel);
        // The companion is still moving toward the target: it is closer now than at the cancel.
        QVERIFY(QLineF(view.cursorPosition(), target).length() < QLineF(atCancel, target).length());
        advance(0.1 + kStep);
        QVERIFY(view.isReturningToCursor());
        const QPointF returnStart = view.cursorPosition();
        // One 60 Hz frame plus a step, so exactly one return frame has been applied.
        advance(1 / 60.0 + kStep);
        // The return's first frame leaves from where the companion was, not from the target.
        QVERIFY(QLineF(view.cursorPosition(), returnStart).length() < 10);

        bool bubbleSeen = false;
        QVERIFY(advanceUntil([&] {
            // The cancelled reply must never be drawn, neither for the rest of the flight nor
            // during the return.
            bubbleSeen = bubbleSeen || !view.frameAt(now()).bubbles.empty();
            return isFollowing(view);
        }));
        QVERIFY(!bubbleSeen);
        QVERIFY(!m_companion->detectedElementScreenLocation());
    }

    void returnSnapsBackOnlyBeyondOneHundredPoints_data() {
        QTest::addColumn<double>("pointerMove");
        QTest::addColumn<bool>("snapsBack");
        // The threshold is strict: a 100-point pointer move keeps the return flying, while 101
        // points snaps back.
        QTest::newRow("100 points") << 100.0 << false;
        QTest::newRow("101 points") << 101.0 << true;
    }

    void returnSnapsBackOnlyBeyondOneHundredPoints() {
        QFETCH(double, pointerMove);
        QFETCH(bool, snapsBack);
        m_companion->setPromptInputMode(PromptInputMode::text);
        BlueCursorView& view = startFlight(kMainScreen, {100, 800}, {1300, 100}, QStringLiteral("here"));
        QVERIFY(advanceUntil([&] { return isPointing(view); }));
        const QPointF pointer(300, 600);
        movePointer(kMainScreen, pointer);
        m_companion->cancelPointing();
        QVERIFY(advanceUntil([&] { return view.isReturningToCursor(); }));

        // The pointer moves straight down by pointerMove, so its distance from the return's aim
        // equals pointerMove.
        movePointer(kMainScreen, pointer + QPointF(0, pointerMove));
        advance(BlueCursorView::kFollowInterval + kStep);
        QCOMPARE(isFollowing(view), snapsBack);
        // A snap-back stops the flight timer and clears the published location in the same tick.
        QCOMPARE(view.isFlightTimerRunning(), !snapsBack);
        QCOMPARE(!m_companion->detectedElementScreenLocation().has_value(), snapsBack);
        if (snapsBack) {
            // From the next tick on the companion follows the pointer again.
            advance(BlueCursorView::kFollowInterval);
            QCOMPARE(view.cursorPosition(),
                     pointer + QPointF(0, pointerMove) + BlueCursorView::kCursorOffset);
        }
    }

    void onlyTheTargetScreensViewFlies() {
        m_companion->setPromptInputMode(PromptInputMode::speaking);
        const QRectF second(1440, 0, 1280, 1024);
        movePointer(kMainScreen, {300, 300});
        BlueCursorView& main = showView(kMainScreen);
        BlueCursorView& other = showView(second);
        // The location is on the second screen, so only that view flies and the main view keeps
        // following.
        m_companion->publishPointing(globalFromView(second, {600, 500}), second);
        advance(0);
        QCOMPARE(other.dovanNavigationMode(), DovanNavigationMode::navigatingToTarget);
        QVERIFY(isFollowing(main));
        advance(0.5);
        // While the other view is pointing, the main view's dot is hidden even though the pointer
        // is on the main screen.
        QCOMPARE(main.frameAt(now()).dotOpacity, 0.0);
        QCOMPARE_GT(other.frameAt(now()).dotOpacity, 0.0);

        // Speaking mode's hold and return bring the other view back to following within 10 s. The
        // main view's dot returns on the next tick, because the pointer is on the main screen.
        QVERIFY(advanceUntil([&] { return isFollowing(other); }, 10));
        QVERIFY(isFollowing(main));
        advance(BlueCursorView::kFollowInterval);
        QCOMPARE(main.frameAt(now()).dotOpacity, 1.0);
        QCOMPARE(other.frameAt(now()).dotOpacity, 0.0);
    }

    void newTargetWhilePointingFliesOnFromTheOldOne() {
        m_companion->setPromptInputMode(PromptInputMode::text);
        const QPointF first(900, 300);
        BlueCursorView& view = startFlight(kMainScreen, {100, 700}, first, QStringLiteral("first"));
        QVERIFY(advanceUntil([&] { return isPointing(view); }));

        const QPointF second(400, 200);
        // Published with startFlight's (8, 12) offset, so the new flight ends exactly at second.
        m_companion->publishPointing(globalFromView(kMainScreen, second - QPointF(8, 12)), kMainScreen,
                                     QStringLiteral("second"));
        advance(0);
        QCOMPARE(view.dovanNavigationMode(), DovanNavigationMode::navigatingToTarget);
        // The first bubble disappears as soon as the new flight starts.
        QVERIFY(view.frameAt(now()).bubbles.empty());
        advance(1 / 60.0 + kStep);
        // The new flight's first frame leaves from near the first target, not from the pointer.
        QVERIFY(QLineF(view.cursorPosition(), first).length() < 10);
        QVERIFY(advanceUntil([&] { return isPointing(view); }));
        QCOMPARE(view.cursorPosition(), second);
        QCOMPARE(view.navigationBubbleText(), QStringLiteral("second"));
    }

    void holdOfAnEarlierPointingDoesNotEndALaterOne() {
        m_companion->setPromptInputMode(PromptInputMode::speaking);
        // The start is close to the target, so the flight is short and most of the time goes to
        // typing and the hold.
        BlueCursorView& view = startFlight(kMainScreen, {700, 450}, {760, 480});
        QVERIFY(advanceUntil([&] { return isPointing(view); }));
        // Wait for the typing to end: the bubble then holds its whole phrase.
        QVERIFY(advanceUntil([&] {
            return BlueCursorView::navigationPointerPhrases().contains(view.navigationBubbleText());
        }));
        // This is 2.5 s into the first hold of 3 s, so the second pointing arrives before that
        // hold would end.
        advance(2.5);
        // A second pointing lands near the first before the first one's hold is over.
        m_companion->publishPointing(globalFromView(kMainScreen, QPointF(780, 500) - QPointF(8, 12)),
                                     kMainScreen);
        advance(0);
        QVERIFY(advanceUntil([&] { return isPointing(view); }));
        // This point is already past the first hold's 3 s end. The bubble still being full shows
        // that the earlier hold did not end the later pointing.
        advance(1.5);
        QVERIFY(isPointing(view));
        QCOMPARE(view.navigationBubbleOpacity(), 1.0);
    }

    void bubbleFlipsAtTheRightAndBottomEdges_data() {
        QTest::addColumn<QPointF>("companion");
        QTest::addColumn<QSizeF>("bubble");
        QTest::addColumn<QPointF>("center");
        QTest::newRow("right of the companion")
            << QPointF(1000, 500) << QSizeF(200, 30) << QPointF(1110, 518);
        QTest::newRow("flipped left at the right edge")
            << QPointF(1300, 500) << QSizeF(200, 30) << QPointF(1190, 518);
        QTest::newRow("flipped above at the bottom")
            << QPointF(1000, 870) << QSizeF(200, 30) << QPointF(1110, 837);
        QTest::newRow("both") << QPointF(1300, 870) << QSizeF(200, 30) << QPointF(1190, 837);
        // At x 1222 the bubble's right edge is 1332 + 100 = 1432, exactly 8 points inside the
        // 1440-wide screen, so it does not flip.
        QTest::newRow("8 points from the edge stays")
            << QPointF(1222, 500) << QSizeF(200, 30) << QPointF(1332, 518);
    }

    void bubbleFlipsAtTheRightAndBottomEdges() {
        QFETCH(QPointF, companion);
        QFETCH(QSizeF, bubble);
        QTEST(CompanionBubbleStyle::centerBesideCompanion(companion, bubble, kMainScreen.size()), "center");
    }

    // Every reply a model gives is read whole, in a bubble inside its screen and beside the
    // companion, on a large and on a small monitor: a reply shown at an element stays on one
    // line while that line fits there; a longer one, and the reply beside the following
    // companion, wrap 280 points wide and grow wider only where the screen would otherwise cut
    // them. Only a reply no screen holds is cut, ending in "…". Its picture is drawn.
    void everyRealReplyIsShownWholeInsideItsScreen_data() {
        QTest::addColumn<QRectF>("screen");
        QTest::addColumn<bool>("pointing");
        QTest::addColumn<QPointF>("companion");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("whole");

        const QString sentences = QStringLiteral(
            "Open the File menu and choose Export. In the dialog, pick PNG from the Format list, "
            "then press Save; the picture lands beside the original. ");
        const auto replyOf = [&sentences](qsizetype length) {
            // Repeats enough copies to cover length, keeps length - 1 characters, trims and adds a
            // period. A reply is therefore at most length characters, and never ends in whitespace
            // before the period.
            QString reply = sentences.repeated(int(length / sentences.size()) + 1).left(length - 1);
            return reply.trimmed() + QLatin1Char('.');
        };
        const QList<std::pair<const char*, QString>> replies{
            {"one sentence", QStringLiteral("It's the blue Export button in the toolbar.")},
            {"116 characters", replyOf(116)},
            {"400 characters", replyOf(400)},
            {"1,600 characters", replyOf(1600)},
            {"4,000 characters", replyOf(4000)},
            {"32 KB", replyOf(32 * 1024)},
        };
        // The second screen is offset to (1920, 56). Bounds are checked in view space, so its
        // origin must not affect placement.
        for (const QRectF& screen : {QRectF(0, 0, 1920, 1080), QRectF(1920, 56, 1280, 1024)}) {
            const QList<std::pair<const char*, QPointF>> places{
                {"mid-screen", QPointF(screen.width() / 2, screen.height() / 2)},
                {"bottom right", QPointF(screen.width() - 60, screen.height() - 40)},
            };
            for (const auto& [length, reply] : replies) {
                for (const auto& [place, companion] : places) {
                    for (const bool pointing : {true, false}) {
                        QTest::addRow("%dx%d, %s, %s, %s", int(screen.width()), int(screen.height()), length,
                                      pointing ? "at an element" : "beside the following companion", place)
                            << screen << pointing << companion << reply << (reply.size() <= 4000);
                    }
                }
            }
        }
    }
    void everyRealReplyIsShownWholeInsideItsScreen() {
        QFETCH(QRectF, screen);
        QFETCH(bool, pointing);
        QFETCH(QPointF, companion);
        QFETCH(QString, reply);
        QFETCH(bool, whole);
        m_companion->setPromptInputMode(PromptInputMode::text);
        BlueCursorView* view = nullptr;
        if (pointing) {
            // The flight starts at view (100, 100) and ends with the companion exactly at the
            // chosen place.
            view = &startFlight(screen, {100, 100}, companion, reply);
            QVERIFY(advanceUntil([&] { return isPointing(*view); }));
        } else {
            movePointer(screen, companion - BlueCursorView::kCursorOffset);
            view = &showView(screen);
            // Without a pointing, the reply is shown beside the following companion.
            m_companion->setTextModeDisplayText(reply);
        }
        advance(1);
        QCOMPARE(view->cursorPosition(), companion);
        const BlueCursorFrame frame = view->frameAt(now());
        QCOMPARE(frame.bubbles.size(), size_t(1));
        const BlueCursorBubbleFrame& bubble = frame.bubbles.front();
        QCOMPARE(bubble.scale, 1.0);

        if (whole) {
            QCOMPARE(bubble.text, reply);
        } else {
            // A cut reply is a prefix of the reply plus an ellipsis, and it still keeps more than
            // 4000 characters.
            QVERIFY(bubble.text.endsWith(QChar(u'…')));
            QVERIFY(reply.startsWith(bubble.text.chopped(1)));
            QCOMPARE_GT(bubble.text.size(), 4000);
        }
        const QRectF body(bubble.center - QPointF(bubble.size.width(), bubble.size.height()) / 2,
                          bubble.size);
        // The bubble body must stay 8 points clear of every screen edge, in view space.
        const QRectF inside = QRectF(QPointF(), screen.size()).adjusted(8, 8, -8, -8);
        QVERIFY2(inside.contains(body), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                       .arg(body.x())
                                                       .arg(body.y())
                                                       .arg(body.width())
                                                       .arg(body.height())));
        // Beside the companion, never over it.
        QVERIFY(body.right() < companion.x() || body.left() > companion.x());

        const double oneLine = CompanionBubbleStyle::sizeForLine(reply).height();
        const double lineWidth = CompanionBubbleStyle::sizeForLine(reply).width();
        // A pointing reply stays on one line when its one-line width fits on the wider side. That
        // is right of the companion less 18 points, or left of it less 18.
        if (pointing && lineWidth <= std::max(screen.width() - 18 - companion.x(), companion.x() - 18)) {
            QVERIFY(!bubble.wrapsText);
            QCOMPARE(bubble.size.height(), oneLine);
        } else {
            QVERIFY(bubble.wrapsText);
            // 280 points wide while the screen holds it so; wider only for the longest.
            if (reply.size() <= 1600) {
                QCOMPARE_LE(bubble.size.width(), CompanionBubbleStyle::kWrappedWidth);
            } else {
                QCOMPARE_GT(bubble.size.width(), CompanionBubbleStyle::kWrappedWidth);
            }
        }

        // Its picture is painted: the bubble's fill shows in its inset, on the side away from
        // the companion (whose ring reaches over the near edge).
        QImage image(screen.size().toSize(), QImage::Format_ARGB32_Premultiplied);
        // A transparent start makes any opaque pixel in the bubble come from paintFrame.
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            BlueCursorWidget::paintFrame(painter, frame);
        }
        // Samples 3 points in from the left edge or 4 in from the right, whichever side is away
        // from the companion, at the bubble's vertical middle.
        const double farInset = body.center().x() < companion.x() ? body.left() + 3 : body.right() - 4;
        const QColor fill = image.pixelColor(QPoint(int(farInset), int(body.center().y())));
        // rgb() drops alpha, so only the colour is compared.
        QCOMPARE(fill.rgb(), CompanionBubbleStyle::cursorColor().rgb());
    }

    void textModeReplyShowsBesideTheFollowingCompanionOnly() {
        m_companion->setPromptInputMode(PromptInputMode::text);
        // Pointer x 1265 puts the companion near x 1300 by the cursor offset, close to the right
        // edge, so the wrapped bubble must sit left of it.
        movePointer(kMainScreen, {1265, 300});
        BlueCursorView& view = showView(kMainScreen);
        const QString reply =
            QStringLiteral("A reply long enough to wrap onto a second line inside its bubble");
        m_companion->setTextModeDisplayText(reply);
        advance(1);
        const BlueCursorFrame frame = view.frameAt(now());
        QCOMPARE(frame.bubbles.size(), size_t(1));
        QCOMPARE(frame.bubbles.front().text, reply);
        QVERIFY(frame.bubbles.front().wrapsText);
        // Wrapped within 280 points, taller than one line.
        QCOMPARE_LE(frame.bubbles.front().size.width(), CompanionBubbleStyle::kWrappedWidth);
        QCOMPARE_GT(frame.bubbles.front().size.height(), CompanionBubbleStyle::sizeForLine(reply).height());
        QCOMPARE(frame.bubbles.front().center, view.textModeResponseBubbleCenter());
        QCOMPARE_LT(frame.bubbles.front().center.x(), view.cursorPosition().x());

        // While the companion points elsewhere the reply waits.
        m_companion->publishPointing(globalFromView(kMainScreen, {300, 300}), kMainScreen, reply);
        advance(0.1);
        for (const auto& bubble : view.frameAt(now()).bubbles) {
            QVERIFY(!bubble.wrapsText);
        }
    }

    void onboardingPromptStaysRightOfTheCompanionEvenAtTheEdges_data() {
        QTest::addColumn<QPointF>("companion");
        QTest::newRow("mid-screen") << QPointF(500, 400);
        // Even at the bottom-right corner, the prompt keeps its right-and-below placement and does
        // not flip like reply bubbles.
        QTest::newRow("bottom right corner") << QPointF(1420, 890);
    }

    void onboardingPromptStaysRightOfTheCompanionEvenAtTheEdges() {
        QFETCH(QPointF, companion);
        movePointer(kMainScreen, companion - BlueCursorView::kCursorOffset);
        BlueCursorView& view = showView(kMainScreen);
        const QString prompt = QStringLiteral("press control + alt and ask me anything");
        m_companion->setOnboardingPromptText(prompt);
        m_companion->setShowOnboardingPrompt(true);
        m_companion->setOnboardingPromptOpacity(1);
        // frameAt is sampled 0.2 s ahead of the clock, half of the 0.4 s ease-out.
        const double start = now();
        // Its opacity eases out over 0.4 s: past half-way at half the time.
        const double halfWay = view.frameAt(start + 0.2).bubbles.front().opacity;
        QVERIFY2(halfWay > 0.5 && halfWay < 1, qPrintable(QString::number(halfWay)));
        advance(0.5);
        const BlueCursorFrame frame = view.frameAt(now());
        QCOMPARE(frame.bubbles.size(), size_t(1));
        const BlueCursorBubbleFrame& bubble = frame.bubbles.front();
        QCOMPARE(bubble.text, prompt);
        QCOMPARE(bubble.opacity, 1.0);
        // The prompt's left edge sits 10 points right of the companion, and its center 18 points
        // below it.
        QCOMPARE(bubble.center, companion + QPointF(10 + bubble.size.width() / 2, 18));
    }

    void destroyingAViewMidPointingEndsItsStepsQuietly() {
        m_companion->setPromptInputMode(PromptInputMode::speaking);
        BlueCursorView& view = startFlight(kMainScreen, {100, 700}, {900, 300});
        QVERIFY(advanceUntil([&] { return isPointing(view); }));
        advance(0.1);
        QVERIFY(!view.navigationBubbleText().isEmpty());
        // Destroys the view while its typing and hold are still scheduled. The 10 s advance must
        // then run without touching the destroyed view.
        m_views.clear();
        advance(10);
        // Nobody finished the pointing, so the core keeps its location.
        QVERIFY(m_companion->detectedElementScreenLocation());
    }

    void waveformBarsRiseWithTheLevel_data() {
        QTest::addColumn<double>("level");
        QTest::addColumn<QList<double>>("lowest");
        QTest::addColumn<QList<double>>("highest");
        // For each of the five bars, the lowest and highest heights seen over two seconds. At rest
        // every bar moves between 3 and 4.5.
        const QList<double> resting{3, 3, 3, 3, 3};
        const QList<double> restingTop{4.5, 4.5, 4.5, 4.5, 4.5};
        QTest::newRow("silence") << 0.0 << resting << restingTop;
        // A level of 0.008 still gives the resting heights.
        QTest::newRow("noise floor") << 0.008 << resting << restingTop;
        QTest::newRow("full") << 1.0 << QList<double>{7, 10, 13, 10, 7}
                              << QList<double>{8.5, 11.5, 14.5, 11.5, 8.5};
        // A level of 0.36 already gives the same full heights as 1.0.
        QTest::newRow("saturated early")
            << 0.36 << QList<double>{7, 10, 13, 10, 7} << QList<double>{8.5, 11.5, 14.5, 11.5, 8.5};
    }

    void waveformBarsRiseWithTheLevel() {
        QFETCH(double, level);
        QFETCH(QList<double>, lowest);
        QFETCH(QList<double>, highest);
        const BlueCursorWaveformView waveform(level, CompanionBubbleStyle::cursorColor());
        for (int bar = 0; bar < BlueCursorWaveformView::kBarCount; ++bar) {
            double low = 1e9;
            double high = 0;
            // Samples every 10 ms over 2 s to find each bar's extremes.
            for (double t = 0; t < 2; t += 0.01) {
                low = std::min(low, waveform.barHeight(bar, t));
                high = std::max(high, waveform.barHeight(bar, t));
            }
            QCOMPARE_GE(low, lowest.at(bar) - 1e-9);
            QCOMPARE_LE(high, highest.at(bar) + 1e-9);
            // It does wobble over the whole range.
            QCOMPARE_LT(low, lowest.at(bar) + 0.05);
            QCOMPARE_GT(high, highest.at(bar) - 0.05);
        }
    }

    void springOvershootsSettlesAndKeepsItsSpeedWhenRetargeted() {
        AnimatedValue value(0, 1e-4);
        // The value should overshoot 1 by between 5 and 15 percent within the first second.
        value.animateTo(1, SpringCurve{0.4, 0.6}, 0);
        double peak = 0;
        for (double t = 0; t < 1; t += 0.001) {
            peak = std::max(peak, value.valueAt(t));
        }
        QCOMPARE_GT(peak, 1.05);
        QCOMPARE_LT(peak, 1.15);
        // Still moving at 0.3 s, and settled exactly on 1 by 2 s.
        QVERIFY(value.isAnimating(0.3));
        QVERIFY(!value.isAnimating(2));
        QCOMPARE(value.valueAt(2), 1.0);

        // A new target mid-way continues smoothly from where and how fast it was going.
        AnimatedValue moving(0);
        moving.animateTo(100, SpringCurve{0.2, 0.6}, 0);
        constexpr double h = 1e-6;
        const double before = moving.valueAt(0.05);
        // A backward difference over 1e-6 s estimates the speed just before the retarget.
        const double slope = (moving.valueAt(0.05) - moving.valueAt(0.05 - h)) / h;
        moving.animateTo(-100, SpringCurve{0.2, 0.6}, 0.05);
        // Retargeting at 0.05 s must keep the value continuous within 1e-9 and the speed within 1
        // percent, even though the new target lies on the opposite side.
        QCOMPARE_LT(std::abs(moving.valueAt(0.05) - before), 1e-9);
        QCOMPARE_LT(std::abs((moving.valueAt(0.05 + h) - moving.valueAt(0.05)) / h - slope),
                    0.01 * std::abs(slope));
    }
};

QTEST_MAIN(BlueCursorViewTests)
#include "BlueCursorViewTests.moc"
