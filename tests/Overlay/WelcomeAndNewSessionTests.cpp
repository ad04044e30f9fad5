// The companion's greeting on the first showing, the hand-over to the onboarding prompt, and
// the new-session shrink and spring back, in virtual time.

#include "Overlay/BlueCursorView.h"
#include "OverlayTestSupport.h"

#include <QTest>
#include <memory>

using namespace mirelo;
using namespace mirelo::test;

namespace {

// Drives the overlay's companion view through a fake environment whose clock moves only when a
// test advances it, so each timing below is exact. Each test places the fake pointer, builds one
// view per screen through showView, and then samples frames, welcome text or the companion's
// counters at chosen offsets from a start time. All views of a test share the environment's
// companion and pointer, which lets one screen's greeting or animation be checked against the
// other's. A fresh environment is made before each test function and each data row.
const QRectF kFirstScreen(0, 0, 1440, 900);
// The second screen lies to the right of the first, from x = 1440, so its middle (2080, 512) falls
// on it alone.
const QRectF kSecondScreen(1440, 0, 1280, 1024);

QPointF middleOf(const QRectF& screen) {
    return screen.center();
}

} // namespace

class WelcomeAndNewSessionTests : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<VirtualCompanionEnvironment> m_environment;

    VirtualCompanionEnvironment& env() { return *m_environment; }
    // Moves the clock to an absolute offset from start by advancing it by the gap: with start 10
    // and now 11, advanceTo(2.0, start) advances 1 s. Within a test the offsets are passed in
    // increasing order, so each step moves forward.
    void advanceTo(double secondsSinceStart, double start) {
        env().time.clock().advance(start + secondsSinceStart - env().time.clock().now());
    }
    // Calls handleAppear right after construction, at the current virtual time, as a real showing
    // would.
    std::unique_ptr<BlueCursorView> showView(const QRectF& screen, bool isFirstAppearance) {
        auto view =
            std::make_unique<BlueCursorView>(screen, isFirstAppearance, env().companion, env().pointer);
        view->handleAppear();
        return view;
    }
    // Counts the bubbles in the frame the view would draw at the time passed in; the frame is
    // computed from that time, not read from the clock.
    static int bubbleCount(const BlueCursorView& view, double now) {
        return static_cast<int>(view.frameAt(now).bubbles.size());
    }

private slots:
    // A new environment per test function and per data row means counters such as
    // onboardingPromptStarts begin at zero.
    void init() { m_environment = std::make_unique<VirtualCompanionEnvironment>(); }
    void cleanup() { m_environment.reset(); }

    void theWelcomeFadesInAndTypesOnThePointersScreenOnly() {
        // Both views are first appearances, but the pointer sits on the second screen, so only
        // that view greets.
        env().pointer.moveTo(middleOf(kSecondScreen));
        const double start = env().time.clock().now();
        auto first = showView(kFirstScreen, true);
        auto second = showView(kSecondScreen, true);

        // The other screen's companion is at full opacity at once.
        QCOMPARE(first->cursorOpacity(), 1.0);
        // One second in, the dot is between invisible and full; by two seconds its fade-in is
        // done.
        advanceTo(1.0, start);
        const double halfWay = second->frameAt(env().time.clock().now()).dotOpacity;
        QVERIFY2(halfWay > 0 && halfWay < 1, qPrintable(QString::number(halfWay)));
        advanceTo(2.0, start);
        QCOMPARE(second->frameAt(env().time.clock().now()).dotOpacity, 1.0);

        struct Moment {
            double at;
            QString text;
        };
        // Typing starts after 2.02 s: empty then, one character at 2.035 s, two at 2.065 s, the
        // whole line by 2.455 s, unchanged at 4.0 s. The first view's text stays empty at every
        // sample.
        const Moment moments[] = {{2.02, QString()},
                                  {2.035, QStringLiteral("h")},
                                  {2.065, QStringLiteral("he")},
                                  {2.455, QStringLiteral("hey! i'm mirelo")},
                                  {4.0, QStringLiteral("hey! i'm mirelo")}};
        for (const Moment& moment : moments) {
            advanceTo(moment.at, start);
            QCOMPARE(second->welcomeText(), moment.text);
            QCOMPARE(first->welcomeText(), QString());
        }
        // Only the greeting screen carries a bubble.
        QCOMPARE(bubbleCount(*second, env().time.clock().now()), 1);
        QCOMPARE(bubbleCount(*first, env().time.clock().now()), 0);

        // The bubble fades from 4.48 s and the prompt is handed over at 4.98 s.
        advanceTo(4.47, start);
        QCOMPARE(second->frameAt(env().time.clock().now()).bubbles.at(0).opacity, 1.0);
        advanceTo(4.75, start);
        QVERIFY(second->frameAt(env().time.clock().now()).bubbles.at(0).opacity < 1.0);
        // Just before the hand-over the prompt has not started and the welcome still shows; two
        // hundredths later the welcome has ended and the prompt has started.
        advanceTo(4.97, start);
        QCOMPARE(env().companion.onboardingPromptStarts, 0);
        QVERIFY(second->showWelcome());
        advanceTo(4.99, start);
        QVERIFY(!second->showWelcome());
        // Handed over once, by the screen that greeted.
        QCOMPARE(env().companion.onboardingPromptStarts, 1);
        // A second later the count is unchanged, so the hand-over does not repeat.
        advanceTo(6, start);
        QCOMPARE(env().companion.onboardingPromptStarts, 1);
    }

    void noWelcomeWhenTheOverlayWasShownBeforeOrThePointerIsElsewhere_data() {
        QTest::addColumn<bool>("isFirstAppearance");
        QTest::addColumn<QPointF>("pointer");
        // Each row removes one condition for the welcome: the overlay appeared before, or the
        // pointer at (-500, -500) lies on no overlay screen.
        QTest::newRow("shown before") << false << middleOf(kFirstScreen);
        QTest::newRow("pointer on no overlay screen") << true << QPointF(-500, -500);
    }
    void noWelcomeWhenTheOverlayWasShownBeforeOrThePointerIsElsewhere() {
        QFETCH(bool, isFirstAppearance);
        QFETCH(QPointF, pointer);
        env().pointer.moveTo(pointer);
        auto view = showView(kFirstScreen, isFirstAppearance);
        // Without a welcome the dot is at full opacity from the start, with no fade-in.
        QCOMPARE(view->cursorOpacity(), 1.0);
        // Six seconds is past the 4.98 s hand-over, so a welcome would have typed and handed over
        // by now.
        env().time.clock().advance(6);
        QCOMPARE(view->welcomeText(), QString());
        QCOMPARE(env().companion.onboardingPromptStarts, 0);
    }

    void aPointingIsTakenBeforeTheFirstCharacterAndIgnoredAfter_data() {
        QTest::addColumn<double>("publishedAt");
        QTest::addColumn<bool>("taken");
        // A pointing published at 1.5 s, before the first character, is taken; one during the
        // typing or the bubble's fade is not.
        QTest::newRow("1.5 s") << 1.5 << true;
        QTest::newRow("2.1 s") << 2.1 << false;
        QTest::newRow("4.9 s") << 4.9 << false;
    }
    void aPointingIsTakenBeforeTheFirstCharacterAndIgnoredAfter() {
        QFETCH(double, publishedAt);
        QFETCH(bool, taken);
        env().pointer.moveTo(middleOf(kFirstScreen));
        const double start = env().time.clock().now();
        auto view = showView(kFirstScreen, true);
        advanceTo(publishedAt, start);
        env().companion.publishPointing(QPointF(200, 300), kFirstScreen);
        // A millisecond passes before the mode is read; the pointing counts as taken once the mode
        // has left followingCursor.
        env().time.clock().advance(0.001);
        QCOMPARE(view->dovanNavigationMode() != DovanNavigationMode::followingCursor, taken);
    }

    void theWelcomeGoesOnAndHandsOverWhenTheOverlayIsRebuiltMeanwhile() {
        env().pointer.moveTo(middleOf(kFirstScreen));
        const double start = env().time.clock().now();
        auto view = showView(kFirstScreen, true);
        advanceTo(2.2, start);
        // The greeting view goes away mid-typing and a new one replaces it as a later appearance;
        // the hand-over still comes at 4.98 s from the original start, once.
        view->handleDisappear();
        view.reset();
        auto rebuilt = showView(kFirstScreen, false);
        advanceTo(4.97, start);
        QCOMPARE(env().companion.onboardingPromptStarts, 0);
        advanceTo(4.99, start);
        QCOMPARE(env().companion.onboardingPromptStarts, 1);
        // The rebuilt companion shows the prompt the core now fades in and types.
        env().companion.setOnboardingPromptOpacity(1);
        env().companion.setOnboardingPromptText(QStringLiteral("pre"));
        env().time.clock().advance(0.1);
        QCOMPARE(bubbleCount(*rebuilt, env().time.clock().now()), 1);
    }

    void aNewSessionShrinksTheDotAndSpringsItBackOnceAtATime() {
        env().pointer.moveTo(middleOf(kFirstScreen));
        auto view = showView(kFirstScreen, false);
        auto other = showView(kSecondScreen, false);
        const double start = env().time.clock().now();
        // The pointer is on the first screen, so only that view plays the new-session animation.
        env().companion.startNewSession();
        QVERIFY(view->isPlayingNewSessionAnimation());
        QVERIFY(!other->isPlayingNewSessionAnimation());

        // At 0.45 s the dot is at its smallest scale, 0.05.
        advanceTo(0.45, start);
        QVERIFY(qAbs(view->frameAt(env().time.clock().now()).dotScale - 0.05) < 1e-6);
        // The spring overshoots, then settles at full size.
        double largest = 0;
        // Sampled every 5 ms from 0.46 s to 1.4 s; the largest scale must pass 1.05 to show the
        // overshoot.
        for (double t = 0.46; t < 1.4; t += 0.005) {
            advanceTo(t, start);
            largest = std::max(largest, view->frameAt(env().time.clock().now()).dotScale);
        }
        QVERIFY2(largest > 1.05, qPrintable(QString::number(largest)));

        // A second new session within 1.15 s changes nothing; after it, the animation plays again.
        env().companion.startNewSession(); // at 1.4 s: free again
        const double second = env().time.clock().now();
        // At 0.3 s into the second run the dot is still shrinking, and the third start lands
        // inside this run.
        advanceTo(0.3, second);
        const double shrinking = view->frameAt(env().time.clock().now()).dotScale;
        env().companion.startNewSession();
        // The dot is at 0.05 at the same offset as in the first run, so the third start did not
        // restart the animation.
        advanceTo(0.45, second);
        QVERIFY(qAbs(view->frameAt(env().time.clock().now()).dotScale - 0.05) < 1e-6);
        QVERIFY(shrinking < 1);
        // The run lasts about 1.15 s: still playing at 1.14 s, over at 1.16 s.
        advanceTo(1.14, second);
        QVERIFY(view->isPlayingNewSessionAnimation());
        advanceTo(1.16, second);
        QVERIFY(!view->isPlayingNewSessionAnimation());
    }

    void noNewSessionAnimationWhilePointing() {
        env().pointer.moveTo(middleOf(kFirstScreen));
        auto view = showView(kFirstScreen, false);
        env().companion.publishPointing(QPointF(200, 300), kFirstScreen);
        env().time.clock().advance(0.001);
        QVERIFY(view->dovanNavigationMode() != DovanNavigationMode::followingCursor);
        // While a pointing is in progress, starting a new session leaves the animation off.
        env().companion.startNewSession();
        QVERIFY(!view->isPlayingNewSessionAnimation());
    }
};

QTEST_MAIN(WelcomeAndNewSessionTests)
#include "WelcomeAndNewSessionTests.moc"
