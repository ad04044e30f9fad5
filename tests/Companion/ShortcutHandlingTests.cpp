/*
 * Tests how CompanionManager answers the push-to-talk shortcut (press, release, cancel), Escape,
 * the new-session key, typed questions, a locked session, the dictation flags, the transient
 * overlay's hiding and the onboarding prompt. Before each test, init builds a fixture with every
 * permission granted, a dictation fake that holds its start and speech that waits to start, then a
 * signed-in manager. The test keeps pointers to the fixture's fakes and drives everything on
 * virtual time, where advance(0) runs work queued for the current moment. Posts of the
 * dismiss-panel notification are counted, and cleanup destroys the manager before the fixture.
 */
#include "CompanionFixture.h"
#include "Support/Log.h"
#include "Support/NotificationCenter.h"
#include "TestSupport/LogCapture.h"
#include "fakes/FakeResponse.h"

#include <QSignalSpy>
#include <QTest>
#include <algorithm>

using namespace mirelo;
using namespace mirelo::testing;
using mirelo::fakes::FakeResponse;
namespace sse = mirelo::fakes::sse;

namespace {

// The onboarding prompt's full text, checked one typed character at a time.
const QString kOnboardingPrompt = QStringLiteral("press control + alt and introduce yourself");

// True when any of the three detected-element values is set: screen location, display frame or
// bubble text.
bool hasPointing(const CompanionManager& manager) {
    return manager.detectedElementScreenLocation() || manager.detectedElementDisplayFrame() ||
           manager.detectedElementBubbleText();
}

} // namespace

class ShortcutHandlingTests : public QObject {
    Q_OBJECT

    std::unique_ptr<CompanionFixture> m_fixture;
    // These pointers are borrowed from m_fixture, refreshed on each makeManager and valid only
    // while that fixture lives.
    FakeDictation* m_dictation = nullptr;
    FakeOverlay* m_overlay = nullptr;
    FakeTextToSpeech* m_speech = nullptr;
    RecordingAnalyticsClient* m_analytics = nullptr;
    // Counts posts of the dismiss-panel notification; reset in init.
    int m_dismissPosts = 0;
    std::unique_ptr<CompanionManager> m_manager;

    CompanionManager& manager() { return *m_manager; }

    // A signed-in manager built with fakes (the dictation's start held, speech waiting to
    // start); the persistent cursor as stored before creation.
    void makeManager(bool persistentCursor = true) {
        m_manager.reset();
        m_fixture->defaults().set(DefaultsKey::isBrisolCursorEnabled, persistentCursor);
        m_fixture->backend();
        m_manager = m_fixture->makeManager();
        m_dictation = m_fixture->dictation;
        m_overlay = m_fixture->overlay;
        // The TTS client is asked for before m_fixture->tts is read, so the pointer is taken after
        // that call.
        m_manager->elevenLabsTTSClient();
        m_speech = m_fixture->tts;
        QVERIFY(m_fixture->signIn(*m_manager));
    }

    void press() { manager().handleShortcutTransition(ShortcutTransition::pressed); }
    void release() { manager().handleShortcutTransition(ShortcutTransition::released); }
    void advance(double seconds) { m_fixture->advance(seconds); }

    // advance(0) lets the manager act on the cleared identity before the check.
    void signOut() {
        m_fixture->identity.signIn(std::nullopt);
        advance(0);
        QVERIFY(!manager().isFirebaseSignedIn());
    }
    // With the persistent cursor off, a voice-mode press brings the overlay up.
    void showOverlayWithAPress() {
        press();
        release();
        QVERIFY(manager().isOverlayVisible());
    }
    // A turn that points at an element and then waits for its speech to start (voice mode;
    // in text mode the turn ends with the bubble at the element).
    void showPointing() {
        // In voice mode the turn stays open until its speech starts, so the wait is for that; in
        // text mode it waits for the turn to finish.
        QVERIFY(m_fixture->showPointing(manager()));
        if (manager().promptInputMode() == PromptInputMode::speaking) {
            QTRY_VERIFY(m_speech->isWaitingForStart());
        } else {
            QTRY_VERIFY(manager().currentResponseTask().isFinished());
        }
    }
    // A text reply beside the cursor: a text-mode turn without a pointing, ended in `mode`.
    void showTextReply(const QString& reply, PromptInputMode mode) {
        manager().setPromptInputMode(PromptInputMode::text);
        auto& backend = m_fixture->backend();
        const auto chatRequests = [&] { return backend.requests("POST", QStringLiteral("/chat")).size(); };
        const auto chatRequestsBefore = chatRequests();
        backend.enqueue("POST", QStringLiteral("/chat"), FakeResponse(200).send(sse::textDelta(reply)).stall());
        manager().sendTranscriptToClaudeWithScreenshot(QStringLiteral("what now?"));
        QTRY_COMPARE(chatRequests(), chatRequestsBefore + 1);
        // The turn read its mode when it began.
        manager().setPromptInputMode(mode);
        backend.releaseStalled();
        QTRY_VERIFY(manager().currentResponseTask().isFinished());
        QCOMPARE(manager().textModeDisplayText(), reply);
    }

private slots:
    // Dictation holds its start, so a press's recording start stays pending and can be seen being
    // cancelled.
    void init() {
        CompanionFixture::Options options;
        options.dictationHoldsStart = true;
        options.speechMode = FakeTextToSpeech::Mode::waitsForStart;
        m_fixture = std::make_unique<CompanionFixture>(options);
        m_fixture->permissions.grantAll();
        m_analytics = &m_fixture->analytics;
        m_dismissPosts = 0;
        m_fixture->notifications.addObserver(kDismissPanelNotification, this, [this] { ++m_dismissPosts; });
        makeManager();
        // Events from sign-in are cleared so each test sees only what its own actions cause.
        m_analytics->events.clear();
    }
    // The manager is destroyed before the fixture it borrows fakes from.
    void cleanup() {
        m_manager.reset();
        // A start still held by the dictation fake was abandoned with it: let its waiter end.
        QCoreApplication::sendPostedEvents();
        m_fixture.reset();
    }

    // The press reports push_to_talk_started and posts the dismiss notification at once, but the
    // recording starts only on the next turn of virtual time, with an empty draft.
    void voicePressStartsRecordingOnTheNextTurnAndReleaseStopsIt() {
        press();
        QCOMPARE(m_analytics->names(), QStringList{QStringLiteral("push_to_talk_started")});
        QCOMPARE(m_dismissPosts, 1);
        QCOMPARE(m_dictation->startedDrafts.size(), 0);
        advance(0);
        QCOMPARE(m_dictation->startedDrafts.size(), 1);
        QCOMPARE(m_dictation->startedDrafts, QStringList{QString()});

        // The release stops dictation with the keyboard shortcut as its source.
        release();
        QCOMPARE(m_analytics->names(), (QStringList{QStringLiteral("push_to_talk_started"),
                                                    QStringLiteral("push_to_talk_released")}));
        QCOMPARE(m_dictation->stops,
                 QList<DovanDictationStartSource>{DovanDictationStartSource::keyboardShortcut});
        // The start under way is cancelled with the pending task.
        QCOMPARE(m_dictation->startCancellations, 1);
    }

    // A release within the same burst cancels the pending start, so no draft starts, yet both
    // events and a stop are still recorded.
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

    // A second press replaces the first's pending start, so only one draft starts.
    void thePendingStartIsReplacedByTheNextPress() {
        press();
        press();
        advance(0);
        QCOMPARE(m_dictation->startedDrafts.size(), 1);
    }

    // The transcript keeps its leading and trailing spaces in both the log line and the event.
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
    // A press during a reply cancels the turn, which stays the current task, stops speech, clears
    // the pointing, posts the dismiss notification once and gets the capture ready.
    void aPressWhileAReplyIsSpokenStopsItAll() {
        QFETCH(PromptInputMode, mode);
        manager().setPromptInputMode(mode);
        showPointing();
        if (mode == PromptInputMode::text) {
            showTextReply(QStringLiteral("the previous reply"), mode);
        }
        const auto turn = manager().currentResponseTask();
        m_speech->playing = true;
        const auto cancelPointing = manager().cancelPointingTrigger();
        const auto speechStops = m_speech->stopCount;
        const auto eventsBefore = m_analytics->names();

        press();
        // Its capture comes once the question has been asked: it gets ready now.
        QCOMPARE(m_fixture->capture.preparationCount, 1);
        QVERIFY(turn.isCancelled());
        QVERIFY(manager().currentResponseTask() == turn);
        QCOMPARE(m_speech->stopCount, speechStops + 1);
        QVERIFY(!m_speech->playing);
        QVERIFY(!hasPointing(manager()));
        QCOMPARE(m_dismissPosts, 1);
        // Text mode also clears the reply, bumps the cancel trigger, opens one text panel and
        // reports no event.
        if (mode == PromptInputMode::text) {
            QCOMPARE(manager().textModeDisplayText(), QString());
            QCOMPARE(manager().cancelPointingTrigger(), cancelPointing + 1);
            QCOMPARE(m_fixture->textPanelsMade, 1);
            QCOMPARE(m_fixture->textPanel->showCount, 1);
            QCOMPARE(m_analytics->names(), eventsBefore);
        } else {
            // In voice mode the cancel trigger is left alone and no panel is made; the cancelled
            // turn's wait for speech ends with one cancel in the speech fake.
            QCOMPARE(manager().cancelPointingTrigger(), cancelPointing);
            QCOMPARE(m_fixture->textPanelsMade, 0);
            // The turn waiting for its speech ends quietly.
            QTRY_VERIFY(turn.isFinished());
            QCOMPARE(m_speech->cancelledCount, 1);
        }
    }

    // In text mode every press shows the same single panel and releases do nothing: no events, no
    // stops, no recording.
    void textModeKeepsOnePanelAndIgnoresReleases() {
        manager().setPromptInputMode(PromptInputMode::text);
        press();
        release();
        press();
        release();
        advance(0);
        QCOMPARE(m_fixture->textPanelsMade, 1);
        QCOMPARE(m_fixture->textPanel->showCount, 2);
        QVERIFY(m_analytics->events.isEmpty());
        QVERIFY(m_dictation->stops.isEmpty());
        QCOMPARE(m_dictation->startedDrafts.size(), 0);
    }

    // Each row is one reason to ignore a press: signed out in either mode, dictation still active,
    // or a session locked that the monitor has not yet reported.
    void aPressIsIgnored_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<PromptInputMode>("mode");
        QTest::addColumn<bool>("dictationActive");
        QTest::addColumn<bool>("locked");
        QTest::newRow("signed out, voice") << false << PromptInputMode::speaking << false << false;
        QTest::newRow("signed out, text") << false << PromptInputMode::text << false << false;
        QTest::newRow("dictation still active") << true << PromptInputMode::speaking << true << false;
        // Locked a moment ago, before the monitor has said so: the press finds out.
        QTest::newRow("locked, voice") << true << PromptInputMode::speaking << false << true;
        QTest::newRow("locked, text") << true << PromptInputMode::text << false << true;
    }
    // A pointing turn is shown first, so the check covers a turn and a pointing left untouched.
    void aPressIsIgnored() {
        QFETCH(bool, signedIn);
        QFETCH(PromptInputMode, mode);
        QFETCH(bool, dictationActive);
        QFETCH(bool, locked);
        manager().setPromptInputMode(mode);
        showPointing();
        if (!signedIn) {
            signOut();
        }
        m_dictation->setFlags(false, false, dictationActive);
        m_fixture->sessionLock.locked = locked;
        // A sign-out has already ended the account's turn and its pointing; the press changes nothing.
        const auto turn = manager().currentResponseTask();
        const bool turnCancelled = turn.isCancelled();
        const bool pointing = hasPointing(manager());
        const auto eventsBefore = m_analytics->names();

        // An ignored press prepares no capture, posts no dismiss, starts no recording and makes no
        // panel.
        press();
        advance(0);
        QCOMPARE(m_analytics->names(), eventsBefore);
        QCOMPARE(m_fixture->capture.preparationCount, 0);
        QCOMPARE(m_dismissPosts, 0);
        QCOMPARE(m_dictation->startedDrafts.size(), 0);
        QCOMPARE(m_fixture->textPanelsMade, 0);
        QCOMPARE(turn.isCancelled(), turnCancelled);
        QCOMPARE(hasPointing(manager()), pointing);

        // The release still reaches the dictation manager in voice mode, unless locked.
        release();
        // The release still stops dictation and reports push_to_talk_released in voice mode unless
        // the session is locked.
        const bool voice = mode == PromptInputMode::speaking && !locked;
        QCOMPARE(m_dictation->stops.size(), voice ? 1 : 0);
        QCOMPARE(m_analytics->names(),
                 voice ? eventsBefore + QStringList{QStringLiteral("push_to_talk_released")} : eventsBefore);
    }

    // Control+Alt+<key> is the desktop's shortcut: the recording or the question field the
    // press began ends unsent, and nothing more is reported.
    void aCancelledPressEndsWhatItBeganUnsent_data() {
        QTest::addColumn<PromptInputMode>("mode");
        QTest::addColumn<bool>("recordingStarted");
        QTest::newRow("voice, in the same burst") << PromptInputMode::speaking << false;
        QTest::newRow("voice, while recording") << PromptInputMode::speaking << true;
        QTest::newRow("text") << PromptInputMode::text << false;
    }
    // A cancelled press sends nothing and stops nothing; in voice mode dictation gets one cancel
    // call with false, and the start is cancelled only if it had begun.
    void aCancelledPressEndsWhatItBeganUnsent() {
        QFETCH(PromptInputMode, mode);
        QFETCH(bool, recordingStarted);
        manager().setPromptInputMode(mode);
        press();
        if (recordingStarted) {
            advance(0);
            QCOMPARE(m_dictation->startedDrafts.size(), 1);
        }
        const auto eventsAtPress = m_analytics->names();

        manager().handleShortcutTransition(ShortcutTransition::cancelled);
        advance(1);
        QCOMPARE(m_analytics->names(), eventsAtPress);
        QVERIFY(m_dictation->stops.isEmpty());
        QVERIFY(!m_dictation->submitDraftText);
        if (mode == PromptInputMode::speaking) {
            QCOMPARE(m_dictation->startedDrafts.size(), recordingStarted ? 1 : 0);
            QCOMPARE(m_dictation->startCancellations, recordingStarted ? 1 : 0);
            QCOMPARE(m_dictation->cancelCalls, QList<bool>{false});
        } else {
            QVERIFY(!m_fixture->textPanel->shown);
        }
    }

    // A press that was ignored began nothing, so its cancel ends nothing: a recording still
    // being finalized goes on.
    void aCancelledIgnoredPressLeavesTheDictationAlone() {
        m_dictation->setFlags(false, false, true);
        press();
        manager().handleShortcutTransition(ShortcutTransition::cancelled);
        QVERIFY(m_dictation->cancelCalls.isEmpty());
        QVERIFY(m_analytics->events.isEmpty());
    }

    // A locker comes up: what was under way ends unsent and nothing shows; until it is
    // unlocked no key acts, and then the persistent overlay is back.
    void aLockedSessionEndsWhatIsUnderWayAndNoKeyActs_data() {
        QTest::addColumn<PromptInputMode>("mode");
        QTest::newRow("voice") << PromptInputMode::speaking;
        QTest::newRow("text") << PromptInputMode::text;
    }
    // The onboarding and screen content settings make start show the persistent overlay before the
    // lock.
    void aLockedSessionEndsWhatIsUnderWayAndNoKeyActs() {
        QFETCH(PromptInputMode, mode);
        const bool voice = mode == PromptInputMode::speaking;
        m_fixture->defaults().set(DefaultsKey::hasCompletedOnboarding, true);
        m_fixture->defaults().set(DefaultsKey::hasScreenContentPermission, true);
        manager().start();
        QVERIFY(m_overlay->visible);
        manager().setPromptInputMode(mode);
        showPointing();
        const auto turn = manager().currentResponseTask();
        m_speech->playing = true;
        // This press starts a recording that the lock must end.
        press();
        advance(0);
        auto& lock = m_fixture->sessionLock;
        const auto chatRequests = [&] {
            return m_fixture->backend().requests("POST", QStringLiteral("/chat")).size();
        };
        const auto chatRequestsBefore = chatRequests();
        const auto capturesBefore = m_fixture->capture.callCount;
        const auto sessionBefore = CompanionFixture::memorySessionId(manager());
        m_analytics->events.clear();

        // Locking cancels the turn, stops speech, clears pointing and reply text, and hides the
        // overlay; voice mode also cancels the recording's start.
        lock.setLocked(true);
        QVERIFY(turn.isCancelled());
        QVERIFY(!m_speech->playing);
        QVERIFY(!hasPointing(manager()));
        QCOMPARE(manager().textModeDisplayText(), QString());
        QVERIFY(!m_overlay->visible);
        QVERIFY(!manager().isOverlayVisible());
        if (voice) {
            QCOMPARE(m_dictation->startCancellations, 1);
            QCOMPARE(m_dictation->cancelCalls, QList<bool>{false});
        } else {
            QVERIFY(!m_fixture->textPanel->shown);
        }

        // Keys typed at the lock prompt.
        const auto panelShows = voice ? 0 : m_fixture->textPanel->showCount;
        release();
        press();
        advance(0);
        release();
        manager().startNewMemorySession();
        manager().handleEscapeKey();
        manager().handleDictatedTranscript(QStringLiteral("what is this?"));
        manager().handleTypedQuestion(QStringLiteral("what is this?"));
        advance(1);
        QVERIFY(m_analytics->events.isEmpty());
        // The one draft in voice mode is the one started before the lock; nothing while locked
        // adds to it.
        QCOMPARE(m_dictation->startedDrafts.size(), voice ? 1 : 0);
        QVERIFY(m_dictation->stops.isEmpty());
        if (!voice) {
            QCOMPARE(m_fixture->textPanel->showCount, panelShows);
        }
        QCOMPARE(manager().newSessionAnimationTrigger(), 0);
        QCOMPARE(CompanionFixture::memorySessionId(manager()), sessionBefore);
        QCOMPARE(chatRequests(), chatRequestsBefore);
        QCOMPARE(m_fixture->capture.callCount, capturesBefore);
        QVERIFY(!m_overlay->visible);

        // Unlocking brings the persistent overlay back, and the next press works again: a second
        // draft in voice mode, the panel in text mode.
        lock.setLocked(false);
        QVERIFY(m_overlay->visible);
        QVERIFY(manager().isOverlayVisible());
        press();
        advance(0);
        if (voice) {
            QCOMPARE(m_dictation->startedDrafts.size(), 2);
        } else {
            QVERIFY(m_fixture->textPanel->shown);
        }
    }

    // Escape clears only in text mode, and only when a reply or a pointing is on show.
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
        if (pointing) {
            showPointing();
        }
        if (!replyText.isEmpty()) {
            showTextReply(replyText, mode);
        }
        const auto trigger = manager().cancelPointingTrigger();

        // A clear bumps the cancel trigger by one, empties the reply text and removes the
        // pointing.
        manager().handleEscapeKey();
        QCOMPARE(manager().cancelPointingTrigger(), trigger + (clears ? 1 : 0));
        QCOMPARE(manager().textModeDisplayText(), clears ? QString() : replyText);
        QCOMPARE(hasPointing(manager()), pointing && !clears);
    }

    // Clearing fires location, frame and text in that order; the second clear finds nothing to
    // clear and fires nothing, so the list holds three entries.
    void clearingThePointingEmptiesLocationFrameAndTextInOrder() {
        // In text mode the bubble text comes with the pointing.
        manager().setPromptInputMode(PromptInputMode::text);
        showPointing();
        QVERIFY(manager().detectedElementBubbleText());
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
        QVERIFY(!hasPointing(manager()));
    }

    void altNStartsANewSessionOnlyWhenSignedIn_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed in") << true;
        QTest::newRow("signed out") << false;
    }
    void altNStartsANewSessionOnlyWhenSignedIn() {
        QFETCH(bool, signedIn);
        showPointing();
        // The turn's memory step is stored before anything is looked at.
        QTRY_COMPARE(m_fixture->backend().requests("POST", QStringLiteral("/sessions/*/process")).size(), 1);
        if (!signedIn) {
            signOut();
        }
        const auto turn = manager().currentResponseTask();
        m_speech->playing = true;
        // Signed out, the account's conversation, memory session, turn and pointing went with
        // it; Alt+N then changes nothing.
        const bool turnCancelled = turn.isCancelled();
        const bool pointing = hasPointing(manager());
        QCOMPARE(CompanionFixture::conversationHistory(manager()).size(), signedIn ? 1 : 0);
        QCOMPARE(CompanionFixture::memorySessionId(manager()).has_value(), signedIn);
        QSignalSpy animation(m_manager.get(), &CompanionManager::newSessionAnimationTriggerChanged);
        LogCapture log;

        // Signed in, this animates once, cancels the turn, stops speech, clears the pointing,
        // empties history and session id and logs one line; signed out, those were already gone
        // and nothing changes.
        manager().startNewMemorySession();
        QCOMPARE(manager().newSessionAnimationTrigger(), signedIn ? 1 : 0);
        QCOMPARE(animation.count(), signedIn ? 1 : 0);
        QCOMPARE(turn.isCancelled(), signedIn || turnCancelled);
        QCOMPARE(m_speech->playing, !signedIn);
        QCOMPARE(hasPointing(manager()), !signedIn && pointing);
        QCOMPARE(CompanionFixture::conversationHistory(manager()).size(), 0);
        QCOMPARE(CompanionFixture::memorySessionId(manager()), std::nullopt);
        QCOMPARE(log.lines(), signedIn
                                  ? QStringList{QStringLiteral("🆕 New memory session started via alt + N")}
                                  : QStringList{});
        if (signedIn) {
            // Also without a turn.
            makeManager();
            QVERIFY(!manager().currentResponseTask().isValid());
            manager().startNewMemorySession();
            QCOMPARE(manager().newSessionAnimationTrigger(), 1);
        }
    }

    // Only whitespace at both ends is trimmed; a blank, empty or signed-out question sends
    // nothing.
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
        // The persistent cursor is off, so the overlay shows only because of the question.
        makeManager(false);
        if (!signedIn) {
            signOut();
        }
        m_analytics->events.clear();
        manager().handleTypedQuestion(text);
        if (sent.isEmpty()) {
            QVERIFY(m_analytics->events.isEmpty());
            QCOMPARE(m_overlay->showCount, 0);
            QVERIFY(!manager().currentResponseTask().isValid());
            return;
        }
        QVERIFY(!m_analytics->events.isEmpty());
        QCOMPARE(m_analytics->events.first().name, QStringLiteral("user_message_sent"));
        QCOMPARE(m_analytics->events.first().properties.value(QStringLiteral("transcript")).toString(), sent);
        // With the persistent cursor off the overlay comes up for the question.
        QCOMPARE(m_overlay->showCount, 1);
        QVERIFY(m_overlay->shownBefore);
        QVERIFY(manager().isOverlayVisible());
        QTRY_COMPARE(m_fixture->backend().requests("POST", QStringLiteral("/chat")).size(), 1);
        // The trimmed text is the last content part of the last message in the chat request.
        QCOMPARE(m_fixture->backend()
                     .requests("POST", QStringLiteral("/chat"))
                     .first()
                     .json()["messages"]
                     .toArray()
                     .last()["content"]
                     .toArray()
                     .last()["text"]
                     .toString(),
                 sent);
    }

    // Preparing gives processing, recording gives listening, finalizing gives processing even
    // while recording, and no flags give idle; while responding the flags change nothing.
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
        // The starting state is reached through the flags: listening by recording, processing by
        // preparing, idle with none.
        if (before != CompanionVoiceState::responding) {
            // Idle at rest; processing while preparing; listening while recording.
            manager().updateVoiceState(before == CompanionVoiceState::listening, false,
                                       before == CompanionVoiceState::processing);
            QCOMPARE(manager().voiceState(), before);
            manager().updateVoiceState(recording, finalizing, preparing);
            QCOMPARE(manager().voiceState(), after);
            return;
        }
        // A failed turn answers with its apology: the flags arrive while it does.
        m_fixture->capture.failure =
            PlatformError(QStringLiteral("CompanionScreenCapture"), -3801, QStringLiteral("declined"));
        std::optional<CompanionVoiceState> whileResponding;
        connect(m_manager.get(), &CompanionManager::voiceStateChanged, this, [&] {
            if (manager().voiceState() == CompanionVoiceState::responding && !whileResponding) {
                manager().updateVoiceState(recording, finalizing, preparing);
                whileResponding = manager().voiceState();
            }
        });
        manager().sendTranscriptToClaudeWithScreenshot(QStringLiteral("q"));
        QTRY_VERIFY(manager().currentResponseTask().isFinished());
        QCOMPARE(whileResponding, std::optional<CompanionVoiceState>(after));
    }

    void startedManagerAppliesDictationChangesAfterTheCurrentWork() {
        makeManager(false);
        manager().start();
        press();
        advance(0);
        release();
        QVERIFY(manager().isOverlayVisible());
        // Dictation's flags reach the voice state only on the next turn of virtual time, so it
        // stays idle until advance(0).
        m_dictation->setFlags(true, false, false);
        QCOMPARE(manager().voiceState(), CompanionVoiceState::idle);
        advance(0);
        QCOMPARE(manager().voiceState(), CompanionVoiceState::processing);
        m_dictation->setFlags(false, true, false);
        m_dictation->setLevel(0.7);
        advance(0);
        QCOMPARE(manager().voiceState(), CompanionVoiceState::listening);
        // The audio level is passed through as set, 0.7.
        QCOMPARE(manager().currentAudioPowerLevel(), 0.7);

        // A finished recording goes to rest and submits in one go; the turn it starts is
        // already stored when the flags arrive, so the overlay stays for the turn, and it
        // begins after them, so the state is the turn's.
        m_dictation->setFlags(false, false, true);
        advance(0);
        // The capture waits, keeping the turn in processing for as long as the test needs.
        m_fixture->capture.waits = true;
        m_dictation->setFlags(false, false, false);
        m_dictation->submitDraftText(QStringLiteral("what is this?"));
        advance(0);
        QCOMPARE(manager().voiceState(), CompanionVoiceState::processing);
        QTRY_VERIFY(m_fixture->capture.isWaiting());
        // Ten seconds on, the turn still holds the state and the overlay: no fade has begun.
        advance(10);
        QCOMPARE(manager().voiceState(), CompanionVoiceState::processing);
        QVERIFY(m_overlay->fadeDurations.isEmpty());
        QVERIFY(manager().isOverlayVisible());
        manager().stop();
    }

    // At rest with no turn, a hide is scheduled: after 1 s the overlay fades once over 0.4 s.
    void atRestWithoutATurnTheOverlayHidesAgain() {
        makeManager(false);
        showOverlayWithAPress();
        manager().updateVoiceState(false, false, true);
        QCOMPARE(manager().voiceState(), CompanionVoiceState::processing);
        manager().updateVoiceState(false, false, false);
        advance(1.1);
        QCOMPARE(m_overlay->fadeDurations, QList<double>{0.4});
        QVERIFY(!manager().isOverlayVisible());
    }

    // Traced: speech ending at 2.1 s is seen at the 2.2 s check, plus 1 s gives 3.2; a pointing
    // ending at 3.5 s is seen at 3.6, after speech at 2.2, giving 4.6; with nothing playing the
    // fade is at 1.0.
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
        showOverlayWithAPress();
        if (pointingEnds > 0) {
            showPointing();
        }
        m_speech->playing = speechEnds > 0;
        auto endSpeech = Clock::current().schedule(speechEnds, [this] { m_speech->playing = false; });
        auto endPointing =
            Clock::current().schedule(pointingEnds, [this] { manager().clearDetectedElementLocation(); });

        manager().scheduleTransientHideIfNeeded();
        // Checked 0.05 s before the expected fade and 0.05 s after it.
        advance(fadeAt - 0.05);
        QVERIFY(m_overlay->fadeDurations.isEmpty());
        QVERIFY(manager().isOverlayVisible());
        advance(0.1);
        QCOMPARE(m_overlay->fadeDurations, QList<double>{0.4});
        QVERIFY(!manager().isOverlayVisible());
    }

    // The overlay is off with the persistent cursor off, so the press shows it.
    void aPressDuringTheLastSecondKeepsTheOverlay() {
        makeManager(false);
        press();
        QCOMPARE(m_overlay->showCount, 1);
        QVERIFY(m_overlay->shownBefore);
        QVERIFY(manager().isOverlayVisible());
        release();

        manager().scheduleTransientHideIfNeeded();
        advance(0.5);
        // A press 0.5 s into the final second cancels the pending hide; 5 s later there is still
        // no fade.
        press();
        advance(5);
        QVERIFY(m_overlay->fadeDurations.isEmpty());
        QVERIFY(manager().isOverlayVisible());
        // Already shown: not shown a second time.
        QCOMPARE(m_overlay->showCount, 1);
    }

    // A text-mode press does not cancel the pending hide: it fades at 1.1 s, after 0.5 plus 0.6.
    void aTextModePressLeavesAPendingHide() {
        makeManager(false);
        showOverlayWithAPress();
        manager().setPromptInputMode(PromptInputMode::text);
        manager().scheduleTransientHideIfNeeded();
        advance(0.5);
        press();
        advance(0.6);
        QCOMPARE(m_overlay->fadeDurations, QList<double>{0.4});
    }

    // With the persistent cursor on, a press shows no overlay, and no scheduled hide ever fades
    // it.
    void thePersistentCursorIsNeverHidden() {
        makeManager(true);
        press();
        release();
        QCOMPARE(m_overlay->showCount, 0);
        // A set-up user's overlay comes up at start.
        m_fixture->defaults().set(DefaultsKey::hasCompletedOnboarding, true);
        m_fixture->defaults().set(DefaultsKey::hasScreenContentPermission, true);
        manager().start();
        QVERIFY(manager().isOverlayVisible());
        manager().scheduleTransientHideIfNeeded();
        manager().updateVoiceState(false, false, false);
        advance(10);
        QVERIFY(m_overlay->fadeDurations.isEmpty());
        QVERIFY(manager().isOverlayVisible());
        manager().stop();
    }

    // The prompt starts shown and empty, and one more character appears every 0.03 s.
    void theOnboardingPromptIsTypedOutAndHidesTenSecondsLater() {
        QList<double> opacities;
        connect(m_manager.get(), &CompanionManager::onboardingPromptOpacityChanged, this,
                [&] { opacities.append(manager().onboardingPromptOpacity()); });
        manager().startOnboardingPrompt();
        QVERIFY(manager().showOnboardingPrompt());
        QCOMPARE(manager().onboardingPromptText(), QString());
        // One character every 0.03 s.
        for (qsizetype typed = 1; typed <= kOnboardingPrompt.size(); ++typed) {
            advance(0.03);
            QCOMPARE(manager().onboardingPromptText(), kOnboardingPrompt.left(typed));
        }
        // The opacity is published as its target once; the views ease it.
        QCOMPARE(opacities, QList<double>{1.0});

        // The hide comes about 10.03 s after the last character: not at 10.02, and by 10.04
        // opacity 0 has been published.
        advance(10.03 - 0.01);
        QVERIFY(manager().showOnboardingPrompt());
        QCOMPARE(manager().onboardingPromptOpacity(), 1.0);
        advance(0.02);
        QCOMPARE(opacities, (QList<double>{1.0, 0.0}));
        QVERIFY(manager().showOnboardingPrompt());
        // The prompt stays shown while the views ease it out, between 0.33 and 0.35 s after
        // opacity 0, then is hidden with its text cleared.
        advance(0.33);
        QVERIFY(manager().showOnboardingPrompt());
        advance(0.02);
        QVERIFY(!manager().showOnboardingPrompt());
        QCOMPARE(manager().onboardingPromptText(), QString());
    }

    void aVoicePressFadesTheOnboardingPromptOut() {
        manager().startOnboardingPrompt();
        advance(2);
        QCOMPARE(manager().onboardingPromptOpacity(), 1.0);
        QCOMPARE(manager().onboardingPromptText(), kOnboardingPrompt);
        QList<double> opacities;
        connect(m_manager.get(), &CompanionManager::onboardingPromptOpacityChanged, this,
                [&] { opacities.append(manager().onboardingPromptOpacity()); });

        // A voice press publishes opacity 0 at once; the prompt stays shown with its full text
        // until between 0.32 and 0.36 s later.
        press();
        advance(0.32);
        // Published as its target at the press; the views ease it out.
        QCOMPARE(opacities, QList<double>{0.0});
        QVERIFY(manager().showOnboardingPrompt());
        QCOMPARE(manager().onboardingPromptText(), kOnboardingPrompt);
        advance(0.04);
        QVERIFY(!manager().showOnboardingPrompt());
        QCOMPARE(manager().onboardingPromptText(), QString());

        // Hidden already: nothing more happens, the prompt's own hide included.
        const auto changes = opacities.size();
        // A second hide and the prompt's own 10 s hide publish nothing further.
        manager().hideOnboardingPrompt();
        advance(10);
        QCOMPARE(opacities.size(), changes);
    }
};

QTEST_GUILESS_MAIN(ShortcutHandlingTests)
#include "ShortcutHandlingTests.moc"
