#include "Companion/CompanionManager.h"
#include "CoreFakes.h"
#include "Support/Log.h"
#include "Support/NotificationCenter.h"
#include "Support/UserDefaults.h"
#include "Support/VirtualClock.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

using namespace mirelo;
using namespace mirelo::testing;

namespace {

// Exposes the published-state setters the turn and the other parts would use.
class TestCompanionManager final : public CompanionManager {
public:
    using CompanionManager::CompanionManager;
    using CompanionManager::setCurrentResponseTask;
    using CompanionManager::setDetectedElementBubbleText;
    using CompanionManager::setDetectedElementDisplayFrame;
    using CompanionManager::setDetectedElementScreenLocation;
    using CompanionManager::setIsFirebaseSignedIn;
    using CompanionManager::setIsOverlayVisible;
    using CompanionManager::setOnboardingPromptOpacity;
    using CompanionManager::setOnboardingPromptText;
    using CompanionManager::setShowOnboardingPrompt;
    using CompanionManager::setTextModeDisplayText;
    using CompanionManager::setVoiceState;

    void showPointing() {
        setDetectedElementScreenLocation(QPointF(100, 200));
        setDetectedElementDisplayFrame(QRectF(0, 0, 1920, 1080));
        setDetectedElementBubbleText(QStringLiteral("the button"));
    }
    bool hasPointing() const {
        return detectedElementScreenLocation() || detectedElementDisplayFrame() ||
               detectedElementBubbleText();
    }
};

// Stands in for a turn that is still running.
Task<void> runningTurn() {
    co_await waitForever();
}

const QString kOnboardingPrompt = QStringLiteral("press control + option and introduce yourself");

} // namespace

class ShortcutHandlingTests : public QObject {
    Q_OBJECT

    QTemporaryDir m_directory;
    std::unique_ptr<ScopedUserDefaults> m_defaults;
    std::unique_ptr<ScopedVirtualClock> m_clock;
    std::unique_ptr<RecordingAnalyticsClient> m_analytics;
    FakeIdentityClient m_identity;
    FakePermissionChecks m_permissions;
    FakeDictation* m_dictation = nullptr;
    FakeShortcutMonitor* m_monitor = nullptr;
    FakeOverlay* m_overlay = nullptr;
    FakeTextInputPanel* m_panel = nullptr;
    FakeTextToSpeech* m_speech = nullptr;
    int m_panelsMade = 0;
    int m_dismissPosts = 0;
    std::unique_ptr<TestCompanionManager> m_manager;

    TestCompanionManager& manager() { return *m_manager; }

    // A manager built with fakes; the persistent cursor as stored before creation.
    void makeManager(bool persistentCursor = true) {
        m_manager.reset();
        m_defaults->defaults().set(DefaultsKey::isBrisolCursorEnabled, persistentCursor);
        CompanionManagerDependencies dependencies;
        dependencies.makeDictationManager = [this] {
            auto dictation = std::make_unique<FakeDictation>();
            dictation->holdsStart = true;
            m_dictation = dictation.get();
            return dictation;
        };
        dependencies.makeShortcutMonitor = [this] {
            auto monitor = std::make_unique<FakeShortcutMonitor>();
            m_monitor = monitor.get();
            return monitor;
        };
        dependencies.makeOverlayWindowManager = [this] {
            auto overlay = std::make_unique<FakeOverlay>();
            m_overlay = overlay.get();
            return overlay;
        };
        dependencies.makeTextInputPanelManager = [this](std::function<void(const QString&)>) {
            ++m_panelsMade;
            auto panel = std::make_unique<FakeTextInputPanel>();
            m_panel = panel.get();
            return panel;
        };
        dependencies.makeTextToSpeechClient = [this](const QString&) {
            auto speech = std::make_unique<FakeTextToSpeech>();
            speech->mode = FakeTextToSpeech::Mode::waitsForStart;
            m_speech = speech.get();
            return speech;
        };
        dependencies.captureAllScreens = []() -> Task<QList<CompanionScreenCapture>> {
            co_await waitForever();
            co_return QList<CompanionScreenCapture>{};
        };
        dependencies.identityClient = &m_identity;
        dependencies.permissionChecks = &m_permissions;
        m_manager = std::make_unique<TestCompanionManager>(std::move(dependencies));
        m_manager->setIsFirebaseSignedIn(true);
        m_speech = &static_cast<FakeTextToSpeech&>(m_manager->elevenLabsTTSClient());
    }

    void press() { manager().handleShortcutTransition(ShortcutTransition::pressed); }
    void release() { manager().handleShortcutTransition(ShortcutTransition::released); }
    void advance(double seconds) { m_clock->advance(seconds); }

private slots:
    void init() {
        m_defaults =
            std::make_unique<ScopedUserDefaults>(m_directory.filePath(QStringLiteral("defaults.conf")));
        m_clock = std::make_unique<ScopedVirtualClock>();
        m_analytics = std::make_unique<RecordingAnalyticsClient>();
        m_permissions.grantAll();
        m_panelsMade = 0;
        m_dismissPosts = 0;
        NotificationCenter::defaultCenter().addObserver(kDismissPanelNotification, this,
                                                        [this] { ++m_dismissPosts; });
        makeManager();
    }
    void cleanup() {
        m_manager.reset();
        // A start still held by the dictation fake was abandoned with it: let its waiter end.
        QCoreApplication::sendPostedEvents();
        NotificationCenter::defaultCenter().disconnect(this);
        m_analytics.reset();
        m_clock.reset();
        m_defaults.reset();
    }

    void voicePressStartsRecordingOnTheNextTurnAndReleaseStopsIt() {
        press();
        QCOMPARE(m_analytics->names(), QStringList{QStringLiteral("push_to_talk_started")});
        QCOMPARE(m_dismissPosts, 1);
        QCOMPARE(m_dictation->startedDrafts.size(), 0);
        advance(0);
        QCOMPARE(m_dictation->startedDrafts.size(), 1);
        QCOMPARE(m_dictation->startedDrafts, QStringList{QString()});

        release();
        QCOMPARE(m_analytics->names(), (QStringList{QStringLiteral("push_to_talk_started"),
                                                    QStringLiteral("push_to_talk_released")}));
        QCOMPARE(m_dictation->stops,
                 QList<DovanDictationStartSource>{DovanDictationStartSource::keyboardShortcut});
        // The start under way is cancelled with the pending task.
        QCOMPARE(m_dictation->startCancellations, 1);
    }

    void pressAndReleaseInOneBurstNeverStartsRecording() {
        press();
        release();
        advance(0);
        QCOMPARE(m_dictation->startedDrafts.size(), 0);
        QCOMPARE(m_analytics->names(), (QStringList{QStringLiteral("push_to_talk_started"),
                                                    QStringLiteral("push_to_talk_released")}));
        QCOMPARE(m_dictation->stops.size(), 1);

        // The next press records normally.
        press();
        advance(0);
        QCOMPARE(m_dictation->startedDrafts.size(), 1);
    }

    void thePendingStartIsReplacedByTheNextPress() {
        press();
        press();
        advance(0);
        QCOMPARE(m_dictation->startedDrafts.size(), 1);
    }

    void aSubmittedTranscriptIsLoggedAndSentUntrimmed() {
        LogCapture log;
        press();
        advance(0);
        m_dictation->submitDraftText(QStringLiteral(" open the settings "));
        QVERIFY(log.contains(QStringLiteral("🗣️ Companion received transcript:  open the settings ")));
        const auto sent = m_analytics->events.last();
        QCOMPARE(sent.name, QStringLiteral("user_message_sent"));
        QCOMPARE(sent.properties.value(QStringLiteral("transcript")).toString(),
                 QStringLiteral(" open the settings "));
    }

    void aPressWhileAReplyIsSpokenStopsItAll_data() {
        QTest::addColumn<PromptInputMode>("mode");
        QTest::newRow("voice") << PromptInputMode::speaking;
        QTest::newRow("text") << PromptInputMode::text;
    }
    void aPressWhileAReplyIsSpokenStopsItAll() {
        QFETCH(PromptInputMode, mode);
        manager().setPromptInputMode(mode);
        const auto turn = runningTurn();
        manager().setCurrentResponseTask(turn);
        m_speech->playing = true;
        manager().showPointing();
        manager().setTextModeDisplayText(QStringLiteral("the previous reply"));
        const auto cancelPointing = manager().cancelPointingTrigger();

        press();
        QVERIFY(turn.isCancelled());
        QVERIFY(manager().currentResponseTask() == turn);
        QCOMPARE(m_speech->stopCount, 1);
        QVERIFY(!manager().hasPointing());
        QCOMPARE(m_dismissPosts, 1);
        if (mode == PromptInputMode::text) {
            QCOMPARE(manager().textModeDisplayText(), QString());
            QCOMPARE(manager().cancelPointingTrigger(), cancelPointing + 1);
            QCOMPARE(m_panelsMade, 1);
            QCOMPARE(m_panel->showCount, 1);
            QVERIFY(m_analytics->events.isEmpty());
        } else {
            QCOMPARE(manager().cancelPointingTrigger(), cancelPointing);
            QCOMPARE(m_panelsMade, 0);
        }
    }

    void textModeKeepsOnePanelAndIgnoresReleases() {
        manager().setPromptInputMode(PromptInputMode::text);
        press();
        release();
        press();
        release();
        advance(0);
        QCOMPARE(m_panelsMade, 1);
        QCOMPARE(m_panel->showCount, 2);
        QVERIFY(m_analytics->events.isEmpty());
        QVERIFY(m_dictation->stops.isEmpty());
        QCOMPARE(m_dictation->startedDrafts.size(), 0);
    }

    void aPressIsIgnored_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<PromptInputMode>("mode");
        QTest::addColumn<bool>("dictationActive");
        QTest::newRow("signed out, voice") << false << PromptInputMode::speaking << false;
        QTest::newRow("signed out, text") << false << PromptInputMode::text << false;
        QTest::newRow("dictation still active") << true << PromptInputMode::speaking << true;
    }
    void aPressIsIgnored() {
        QFETCH(bool, signedIn);
        QFETCH(PromptInputMode, mode);
        QFETCH(bool, dictationActive);
        manager().setIsFirebaseSignedIn(signedIn);
        manager().setPromptInputMode(mode);
        m_dictation->setFlags(false, false, dictationActive);
        const auto turn = runningTurn();
        manager().setCurrentResponseTask(turn);
        manager().showPointing();

        press();
        advance(0);
        QVERIFY(m_analytics->events.isEmpty());
        QCOMPARE(m_dismissPosts, 0);
        QCOMPARE(m_dictation->startedDrafts.size(), 0);
        QCOMPARE(m_panelsMade, 0);
        QVERIFY(!turn.isCancelled());
        QVERIFY(manager().hasPointing());

        // The release still reaches the dictation manager in voice mode.
        release();
        const bool voice = mode == PromptInputMode::speaking;
        QCOMPARE(m_dictation->stops.size(), voice ? 1 : 0);
        QCOMPARE(m_analytics->names(),
                 voice ? QStringList{QStringLiteral("push_to_talk_released")} : QStringList{});
    }

    void escapeClearsOnlyATextModeReply_data() {
        QTest::addColumn<PromptInputMode>("mode");
        QTest::addColumn<QString>("replyText");
        QTest::addColumn<bool>("pointing");
        QTest::addColumn<bool>("clears");
        QTest::newRow("voice mode") << PromptInputMode::speaking << "reply" << true << false;
        QTest::newRow("text mode, nothing shown") << PromptInputMode::text << "" << false << false;
        QTest::newRow("text mode, reply shown") << PromptInputMode::text << "reply" << false << true;
        QTest::newRow("text mode, pointing shown") << PromptInputMode::text << "" << true << true;
        QTest::newRow("text mode, both shown") << PromptInputMode::text << "reply" << true << true;
    }
    void escapeClearsOnlyATextModeReply() {
        QFETCH(PromptInputMode, mode);
        QFETCH(QString, replyText);
        QFETCH(bool, pointing);
        QFETCH(bool, clears);
        manager().setPromptInputMode(mode);
        manager().setTextModeDisplayText(replyText);
        if (pointing) {
            manager().showPointing();
        }
        const auto trigger = manager().cancelPointingTrigger();

        manager().handleEscapeKey();
        QCOMPARE(manager().cancelPointingTrigger(), trigger + (clears ? 1 : 0));
        QCOMPARE(manager().textModeDisplayText(), clears ? QString() : replyText);
        QCOMPARE(manager().hasPointing(), pointing && !clears);
    }

    void clearingThePointingEmptiesLocationFrameAndTextInOrder() {
        manager().showPointing();
        QStringList order;
        connect(m_manager.get(), &CompanionManager::detectedElementScreenLocationChanged, this,
                [&] { order.append(QStringLiteral("location")); });
        connect(m_manager.get(), &CompanionManager::detectedElementDisplayFrameChanged, this,
                [&] { order.append(QStringLiteral("frame")); });
        connect(m_manager.get(), &CompanionManager::detectedElementBubbleTextChanged, this,
                [&] { order.append(QStringLiteral("text")); });
        manager().clearDetectedElementLocation();
        manager().clearDetectedElementLocation();
        QCOMPARE(order, (QStringList{"location", "frame", "text"}));
        QVERIFY(!manager().hasPointing());
    }

    void altNStartsANewSessionOnlyWhenSignedIn_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed in") << true;
        QTest::newRow("signed out") << false;
    }
    void altNStartsANewSessionOnlyWhenSignedIn() {
        QFETCH(bool, signedIn);
        LogCapture log;
        manager().setIsFirebaseSignedIn(signedIn);
        const auto turn = runningTurn();
        manager().setCurrentResponseTask(turn);
        m_speech->playing = true;
        manager().showPointing();
        QSignalSpy animation(m_manager.get(), &CompanionManager::newSessionAnimationTriggerChanged);

        manager().startNewMemorySession();
        QCOMPARE(manager().newSessionAnimationTrigger(), signedIn ? 1 : 0);
        QCOMPARE(animation.count(), signedIn ? 1 : 0);
        QCOMPARE(turn.isCancelled(), signedIn);
        QCOMPARE(m_speech->playing, !signedIn);
        QCOMPARE(manager().hasPointing(), !signedIn);
        QVERIFY(manager().conversationHistory().isEmpty());
        QVERIFY(!manager().currentMemorySessionId());
        QCOMPARE(log.lines(), signedIn
                                  ? QStringList{QStringLiteral("🆕 New memory session started via option + N")}
                                  : QStringList{});
        if (signedIn) {
            // Also without a turn.
            manager().setCurrentResponseTask({});
            manager().startNewMemorySession();
            QCOMPARE(manager().newSessionAnimationTrigger(), 2);
        }
    }

    void typedQuestions_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("sent");
        QTest::newRow("trimmed") << true << " \n what is this?\t\n"
                                 << "what is this?";
        QTest::newRow("blank") << true << " \n\t "
                               << "";
        QTest::newRow("empty") << true << ""
                               << "";
        QTest::newRow("signed out") << false << "what is this?"
                                    << "";
    }
    void typedQuestions() {
        QFETCH(bool, signedIn);
        QFETCH(QString, text);
        QFETCH(QString, sent);
        makeManager(false);
        manager().setIsFirebaseSignedIn(signedIn);
        manager().handleTypedQuestion(text);
        if (sent.isEmpty()) {
            QVERIFY(m_analytics->events.isEmpty());
            QCOMPARE(m_overlay->showCount, 0);
            return;
        }
        QVERIFY(!m_analytics->events.isEmpty());
        QCOMPARE(m_analytics->events.first().name, QStringLiteral("user_message_sent"));
        QCOMPARE(m_analytics->events.first().properties.value(QStringLiteral("transcript")).toString(), sent);
        // With the persistent cursor off the overlay comes up for the question.
        QCOMPARE(m_overlay->showCount, 1);
        QVERIFY(m_overlay->shownBefore);
        QVERIFY(manager().isOverlayVisible());
    }

    void voiceStateFollowsTheDictationFlags_data() {
        QTest::addColumn<CompanionVoiceState>("before");
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("finalizing");
        QTest::addColumn<bool>("preparing");
        QTest::addColumn<CompanionVoiceState>("after");
        const auto idle = CompanionVoiceState::idle;
        const auto listening = CompanionVoiceState::listening;
        const auto processing = CompanionVoiceState::processing;
        const auto responding = CompanionVoiceState::responding;
        QTest::newRow("preparing") << idle << false << false << true << processing;
        QTest::newRow("recording") << processing << true << false << true << listening;
        QTest::newRow("finalizing") << listening << false << true << false << processing;
        QTest::newRow("finalizing wins over recording") << listening << true << true << false << processing;
        QTest::newRow("at rest") << processing << false << false << false << idle;
        QTest::newRow("responding, recording") << responding << true << false << false << responding;
        QTest::newRow("responding, finalizing") << responding << false << true << false << responding;
        QTest::newRow("responding, at rest") << responding << false << false << false << responding;
    }
    void voiceStateFollowsTheDictationFlags() {
        QFETCH(CompanionVoiceState, before);
        QFETCH(bool, recording);
        QFETCH(bool, finalizing);
        QFETCH(bool, preparing);
        QFETCH(CompanionVoiceState, after);
        manager().setVoiceState(before);
        manager().updateVoiceState(recording, finalizing, preparing);
        QCOMPARE(manager().voiceState(), after);
    }

    void startedManagerAppliesDictationChangesAfterTheCurrentWork() {
        makeManager(false);
        manager().start();
        manager().setIsOverlayVisible(true);
        m_dictation->setFlags(true, false, false);
        QCOMPARE(manager().voiceState(), CompanionVoiceState::idle);
        advance(0);
        QCOMPARE(manager().voiceState(), CompanionVoiceState::processing);
        m_dictation->setFlags(false, true, false);
        m_dictation->setLevel(0.7);
        advance(0);
        QCOMPARE(manager().voiceState(), CompanionVoiceState::listening);
        QCOMPARE(manager().currentAudioPowerLevel(), 0.7);

        // A finished recording goes to rest and submits in one go; the turn it starts is
        // already stored when the flags arrive, so the overlay stays for the turn.
        m_dictation->setFlags(false, false, true);
        advance(0);
        m_dictation->setFlags(false, false, false);
        manager().setCurrentResponseTask(runningTurn());
        advance(0);
        QCOMPARE(manager().voiceState(), CompanionVoiceState::idle);
        advance(10);
        QVERIFY(m_overlay->fadeDurations.isEmpty());
        QVERIFY(manager().isOverlayVisible());
        manager().stop();
    }

    void atRestWithoutATurnTheOverlayHidesAgain() {
        makeManager(false);
        manager().setIsOverlayVisible(true);
        manager().setVoiceState(CompanionVoiceState::processing);
        manager().updateVoiceState(false, false, false);
        advance(1.1);
        QCOMPARE(m_overlay->fadeDurations, QList<double>{0.4});
        QVERIFY(!manager().isOverlayVisible());
    }

    void theOverlayHidesOnceSpeechAndPointingAreOver_data() {
        QTest::addColumn<double>("speechEnds");
        QTest::addColumn<double>("pointingEnds");
        QTest::addColumn<double>("fadeAt");
        // Both are checked every 0.2 s: speech first, then the pointing; then 1 s more.
        QTest::newRow("nothing playing or shown") << 0.0 << 0.0 << 1.0;
        QTest::newRow("speech") << 2.1 << 0.0 << 3.2;
        QTest::newRow("pointing") << 0.0 << 1.1 << 2.2;
        QTest::newRow("speech, then the pointing") << 2.1 << 3.5 << 4.6;
        QTest::newRow("pointing gone before speech ends") << 2.1 << 1.0 << 3.2;
    }
    void theOverlayHidesOnceSpeechAndPointingAreOver() {
        QFETCH(double, speechEnds);
        QFETCH(double, pointingEnds);
        QFETCH(double, fadeAt);
        makeManager(false);
        manager().setIsOverlayVisible(true);
        m_speech->playing = speechEnds > 0;
        if (pointingEnds > 0) {
            manager().showPointing();
        }
        auto endSpeech = Clock::current().schedule(speechEnds, [this] { m_speech->playing = false; });
        auto endPointing =
            Clock::current().schedule(pointingEnds, [this] { manager().clearDetectedElementLocation(); });

        manager().scheduleTransientHideIfNeeded();
        advance(fadeAt - 0.05);
        QVERIFY(m_overlay->fadeDurations.isEmpty());
        QVERIFY(manager().isOverlayVisible());
        advance(0.1);
        QCOMPARE(m_overlay->fadeDurations, QList<double>{0.4});
        QVERIFY(!manager().isOverlayVisible());
    }

    void aPressDuringTheLastSecondKeepsTheOverlay() {
        makeManager(false);
        press();
        QCOMPARE(m_overlay->showCount, 1);
        QVERIFY(m_overlay->shownBefore);
        QVERIFY(manager().isOverlayVisible());
        release();

        manager().scheduleTransientHideIfNeeded();
        advance(0.5);
        press();
        advance(5);
        QVERIFY(m_overlay->fadeDurations.isEmpty());
        QVERIFY(manager().isOverlayVisible());
        // Already shown: not shown a second time.
        QCOMPARE(m_overlay->showCount, 1);
    }

    void aTextModePressLeavesAPendingHide() {
        makeManager(false);
        manager().setIsOverlayVisible(true);
        manager().setPromptInputMode(PromptInputMode::text);
        manager().scheduleTransientHideIfNeeded();
        advance(0.5);
        press();
        advance(0.6);
        QCOMPARE(m_overlay->fadeDurations, QList<double>{0.4});
    }

    void thePersistentCursorIsNeverHidden() {
        makeManager(true);
        press();
        QCOMPARE(m_overlay->showCount, 0);
        manager().setIsOverlayVisible(true);
        manager().scheduleTransientHideIfNeeded();
        manager().updateVoiceState(false, false, false);
        advance(10);
        QVERIFY(m_overlay->fadeDurations.isEmpty());
        QVERIFY(manager().isOverlayVisible());
    }

    void aVoicePressFadesTheOnboardingPromptOut() {
        manager().setShowOnboardingPrompt(true);
        manager().setOnboardingPromptOpacity(1);
        manager().setOnboardingPromptText(kOnboardingPrompt);
        QList<double> opacities;
        connect(m_manager.get(), &CompanionManager::onboardingPromptOpacityChanged, this,
                [&] { opacities.append(manager().onboardingPromptOpacity()); });

        press();
        advance(0.15);
        QVERIFY(!opacities.isEmpty());
        // Ease-out: more than half of the way is done at half the time.
        QVERIFY2(manager().onboardingPromptOpacity() < 0.5,
                 qPrintable(QString::number(manager().onboardingPromptOpacity())));
        advance(0.17);
        QCOMPARE(manager().onboardingPromptOpacity(), 0.0);
        QVERIFY(std::is_sorted(opacities.rbegin(), opacities.rend()));
        QVERIFY(manager().showOnboardingPrompt());
        QCOMPARE(manager().onboardingPromptText(), kOnboardingPrompt);
        advance(0.04);
        QVERIFY(!manager().showOnboardingPrompt());
        QCOMPARE(manager().onboardingPromptText(), QString());

        // Hidden already: nothing more happens.
        const auto changes = opacities.size();
        manager().hideOnboardingPrompt();
        advance(1);
        QCOMPARE(opacities.size(), changes);
    }
};

QTEST_GUILESS_MAIN(ShortcutHandlingTests)
#include "ShortcutHandlingTests.moc"
