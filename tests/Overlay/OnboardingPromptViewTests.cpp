// The onboarding prompt as the user sees it: the real core types and hides it, a companion
// view draws it, in virtual time. Each fade is one ease-out of 0.4 s, whoever starts it.

#include "CompanionFixture.h"
#include "Overlay/BlueCursorView.h"
#include "OverlayTestSupport.h"

#include <QTest>
#include <algorithm>
#include <memory>
#include <optional>

using namespace mirelo;
using namespace mirelo::test;
using mirelo::testing::CompanionFixture;

namespace {

const QRectF kScreen(0, 0, 1440, 900);
constexpr double kFrame = 0.01;

} // namespace

class OnboardingPromptViewTests : public QObject {
    Q_OBJECT

    // A started core with the pointer on the one screen and that screen's companion view.
    struct Scene {
        Scene() {
            fixture.setUpFully();
            manager = fixture.makeManager();
            manager->start();
            pointer.moveTo(QPointF(500, 400));
            view = std::make_unique<BlueCursorView>(kScreen, false, *manager, pointer);
            view->handleAppear();
        }
        ~Scene() {
            view.reset();
            manager->stop();
        }
        double now() { return fixture.clock().now(); }
        // The prompt bubble's opacity in the frame drawn now; none without the bubble.
        std::optional<double> promptOpacity() {
            for (const auto& bubble : view->frameAt(now()).bubbles) {
                if (!bubble.text.isEmpty() &&
                    CompanionManager::kOnboardingPromptText.startsWith(bubble.text)) {
                    return bubble.opacity;
                }
            }
            return std::nullopt;
        }
        // The opacity drawn at each frame until `seconds` after `start`.
        QList<double> framesUntil(double start, double seconds) {
            QList<double> opacities;
            while (now() < start + seconds - 1e-9) {
                fixture.advance(kFrame);
                opacities.append(promptOpacity().value_or(-1));
            }
            return opacities;
        }

        CompanionFixture fixture;
        FakePointerTracker pointer;
        std::unique_ptr<CompanionManager> manager;
        std::unique_ptr<BlueCursorView> view;
    };

private slots:
    void thePromptFadesInOverFourTenthsOfASecond() {
        Scene scene;
        const double start = scene.now();
        scene.manager->startOnboardingPrompt();
        const QList<double> fadeIn = scene.framesUntil(start, 0.4);
        // From the first character on (0.03 s) the bubble shows and only brightens.
        const auto shown =
            std::find_if(fadeIn.begin(), fadeIn.end(), [](double opacity) { return opacity >= 0; });
        QVERIFY(shown - fadeIn.begin() >= 2 && shown - fadeIn.begin() <= 3);
        QVERIFY2(*shown > 0 && *shown < 0.3, qPrintable(QString::number(*shown)));
        QVERIFY(std::is_sorted(shown, fadeIn.end()));
        // An ease-out: more than half of the way at half the time, all of it at the end.
        QVERIFY2(fadeIn.at(19) > 0.6, qPrintable(QString::number(fadeIn.at(19))));
        QVERIFY2(fadeIn.last() > 0.999, qPrintable(QString::number(fadeIn.last())));
    }

    void thePromptFadesOutBeforeItIsCleared_data() {
        QTest::addColumn<bool>("early");
        QTest::newRow("ten seconds after the typing") << false;
        QTest::newRow("hidden early, as a push-to-talk press does") << true;
    }
    void thePromptFadesOutBeforeItIsCleared() {
        QFETCH(bool, early);
        Scene scene;
        scene.manager->startOnboardingPrompt();
        // The 42 characters are typed by 1.26 s; the tick at 1.29 s ends the typing.
        scene.fixture.advance(early ? 2 : 11.28);
        QCOMPARE(scene.promptOpacity(), std::optional<double>(1.0));
        const double start = scene.now() + (early ? 0 : 0.01);
        if (early) {
            scene.manager->hideOnboardingPrompt();
        }
        const QList<double> fadeOut = scene.framesUntil(start, 0.34);
        QVERIFY(std::is_sorted(fadeOut.rbegin(), fadeOut.rend()));
        QVERIFY2(fadeOut.at(19) < 0.4, qPrintable(QString::number(fadeOut.at(19))));
        // Almost gone when the core clears it, 0.35 s after the fade began.
        QVERIFY2(fadeOut.last() >= 0 && fadeOut.last() < 0.06, qPrintable(QString::number(fadeOut.last())));
        scene.framesUntil(start, 0.36);
        QCOMPARE(scene.promptOpacity(), std::nullopt);
        QVERIFY(!scene.manager->showOnboardingPrompt());
    }
};

QTEST_MAIN(OnboardingPromptViewTests)
#include "OnboardingPromptViewTests.moc"
