// A spoken question from the press to the reply, through the real dictation manager (on
// fakes of the microphone and the transcription service) and the real turn.

#include "CompanionFixture.h"
#include "Voice/DovanDictationManager.h"
#include "Voice/FakeAudioInput.h"
#include "Voice/FakeGlobalInputMonitor.h"
#include "Voice/FakeMicrophoneAuthorization.h"
#include "Voice/FakeTranscriptionProvider.h"
#include "Voice/GlobalPushToTalkShortcutMonitor.h"
#include "fakes/FakeResponse.h"

#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;
using mirelo::fakes::FakeResponse;
namespace sse = mirelo::fakes::sse;

namespace {

// The real dictation manager on fakes of the microphone and the transcription service; the
// provider it makes is put in `provider`.
std::function<std::unique_ptr<DictationControl>()>
dictationOnFakes(FakeAudioInput& audio, FakeMicrophoneAuthorization& authorization,
                 FakeTranscriptionProvider*& provider) {
    // The returned factory holds references to audio, authorization and provider, so all three
    // must outlive both the factory and every manager it builds.
    return [&audio, &authorization, &provider] {
        TranscriptionProviderFactories factories;
        // Each call to the streaming factory makes a new fake and points provider at it, so
        // provider always names the most recently made session's provider; the manager owns it,
        // and provider does not.
        factories.streaming = [&provider] {
            auto made = std::make_unique<FakeTranscriptionProvider>();
            provider = made.get();
            return made;
        };
        // The real manager gets only the streaming factory and the two fakes, so any transcription
        // it starts goes through FakeTranscriptionProvider.
        return std::make_unique<DovanDictationManager>(factories, audio, authorization);
    };
}

} // namespace

class SpokenQuestionTests : public QObject {
    Q_OBJECT

private slots:
    // Control+Alt+T is the desktop's shortcut (a terminal): pressed fast or slowly, through the
    // real shortcut monitor and dictation manager, it asks nothing. The recording it began
    // ends unsent, the question field closes, and nothing more is reported.
    void aDesktopShortcutOnTheChordAsksNothing_data() {
        // Each mode is run with a 0.04-second hold and a 1.0-second hold, so the chord is checked
        // whether it was pressed quickly or held.
        QTest::addColumn<PromptInputMode>("mode");
        QTest::addColumn<double>("heldSeconds");
        QTest::newRow("voice, fast") << PromptInputMode::speaking << 0.04;
        QTest::newRow("voice, slow") << PromptInputMode::speaking << 1.0;
        QTest::newRow("text, fast") << PromptInputMode::text << 0.04;
        QTest::newRow("text, slow") << PromptInputMode::text << 1.0;
    }
    void aDesktopShortcutOnTheChordAsksNothing() {
        QFETCH(PromptInputMode, mode);
        QFETCH(double, heldSeconds);
        namespace Flag = GlobalModifierFlag;
        FakeAudioInput audio;
        FakeMicrophoneAuthorization authorization;
        FakeTranscriptionProvider* provider = nullptr;
        // The record is shared: the test sends events into it, and the fake monitor built inside
        // the fixture reads from it.
        auto input = std::make_shared<FakeGlobalInputMonitor::Record>();
        CompanionFixture::Options options;
        options.makeDictation = dictationOnFakes(audio, authorization, provider);
        // The lambda copies the shared pointer, so the record stays alive for as long as the
        // fixture keeps the factory.
        options.makeShortcutMonitor = [input] {
            return std::make_unique<GlobalPushToTalkShortcutMonitor>(
                std::make_unique<FakeGlobalInputMonitor>(input));
        };
        CompanionFixture fixture(options);
        fixture.permissions.grantAll();
        fixture.backend();
        auto manager = fixture.makeManager();
        manager->start();
        QVERIFY(fixture.signIn(*manager));
        manager->setPromptInputMode(mode);
        // Events from startup and sign-in are dropped, so the later checks see only what the chord
        // reported.
        fixture.analytics.events.clear();
        const auto chatRequests = [&] {
            return fixture.backend().requests("POST", QStringLiteral("/chat")).size();
        };
        // The key defaults to GlobalKeyCode::other, so modifier-only flagsChanged events need only
        // their flags.
        const auto send = [&](GlobalInputEventType type, quint64 flags, quint16 key = GlobalKeyCode::other) {
            QVERIFY(FakeGlobalInputMonitor::send(*input, {type, key, flags}));
        };
        const auto controlAlt = Flag::control | Flag::alt;

        // Control and then Control+Alt arrive as separate flag changes, just as a real chord
        // builds up.
        send(GlobalInputEventType::flagsChanged, Flag::control);
        send(GlobalInputEventType::flagsChanged, controlAlt);
        fixture.advance(heldSeconds);
        // While the chord is held, speaking mode has started recording and reported
        // push_to_talk_started, and text mode has opened the question field.
        if (mode == PromptInputMode::speaking) {
            QCOMPARE(fixture.analytics.names(), QStringList{QStringLiteral("push_to_talk_started")});
            QVERIFY(audio.isRunning());
        } else {
            QVERIFY(fixture.textPanel->shown);
        }

        // A non-modifier key down while Control+Alt is held turns the chord into a desktop
        // shortcut rather than a question.
        send(GlobalInputEventType::keyDown, controlAlt);
        fixture.advance(0.1);
        send(GlobalInputEventType::keyUp, controlAlt);
        send(GlobalInputEventType::flagsChanged, Flag::control);
        send(GlobalInputEventType::flagsChanged, 0);
        // Five seconds leave time for any delayed submit or timer to fire, so the checks below
        // would catch it.
        fixture.advance(5);

        QVERIFY(!audio.isRunning());
        QCOMPARE(manager->voiceState(), CompanionVoiceState::idle);
        if (mode == PromptInputMode::speaking) {
            // provider is dereferenced only in speaking mode, where recording made a session; the
            // session was cancelled once and never asked for a final transcript.
            QCOMPARE(provider->lastSession()->cancelCount(), 1);
            QCOMPARE(provider->lastSession()->finalTranscriptRequests(), 0);
            // A late transcript of the cancelled session asks nothing either.
            provider->lastSession()->sendFinalTranscript(QStringLiteral("open a terminal"));
            // Time is advanced after the late transcript so that any submit it could trigger would
            // already have run.
            fixture.advance(1);
            QCOMPARE(fixture.analytics.names(), QStringList{QStringLiteral("push_to_talk_started")});
        } else {
            QVERIFY(!fixture.textPanel->shown);
            // Text mode reports nothing at all, not even a start event.
            QCOMPARE(fixture.analytics.names(), QStringList{});
        }
        // No chat request was sent and capture was never called, so no part of a question went
        // out.
        QCOMPARE(chatRequests(), 0);
        QCOMPARE(fixture.capture.callCount, 0);

        // The next chord is a question again.
        send(GlobalInputEventType::flagsChanged, controlAlt);
        // After the shortcut was discarded, the chord alone starts a question again.
        fixture.advance(0.1);
        if (mode == PromptInputMode::speaking) {
            QVERIFY(audio.isRunning());
        } else {
            QVERIFY(fixture.textPanel->shown);
        }
        // Releasing the modifiers leaves the monitor with no keys held when the test ends.
        send(GlobalInputEventType::flagsChanged, 0);
    }

    void theVoiceStateIsProcessingFromTheReleaseUntilTheReply() {
        using enum CompanionVoiceState;
        FakeAudioInput audio;
        FakeMicrophoneAuthorization authorization;
        FakeTranscriptionProvider* provider = nullptr;
        CompanionFixture::Options options;
        options.makeDictation = dictationOnFakes(audio, authorization, provider);
        CompanionFixture fixture(options);
        fixture.permissions.grantAll();
        fixture.backend();
        auto manager = fixture.makeManager();
        manager->start();
        QVERIFY(fixture.signIn(*manager));
        QList<CompanionVoiceState> states;
        // Each voiceStateChanged appends the manager's current state, so the list records the
        // whole sequence of states.
        connect(manager.get(), &CompanionManager::voiceStateChanged, this,
                [&] { states.append(manager->voiceState()); });

        manager->handleShortcutTransition(ShortcutTransition::pressed);
        fixture.advance();
        QCOMPARE(manager->voiceState(), listening);

        // The chat reply sends one text delta and then stalls, so the request stays open and the
        // processing state can be observed before the reply finishes.
        fixture.backend().enqueue("POST", QStringLiteral("/chat"),
                                  FakeResponse(200).send(sse::textDelta(QStringLiteral("sure."))).stall());
        manager->handleShortcutTransition(ShortcutTransition::released);
        fixture.advance();
        QCOMPARE(manager->voiceState(), processing);
        // The number of states recorded at the release marks where the waiting period begins in
        // the list.
        const auto statesAtRelease = states.size();

        // The transcript arrives: the recording rests its flags, then submits.
        provider->lastSession()->sendFinalTranscript(QStringLiteral("what is this?"));
        fixture.advance();
        QCOMPARE(manager->voiceState(), processing);
        // Submission happens asynchronously after the transcript, so the test waits for exactly
        // one chat request, and the state must still be processing afterward.
        QTRY_COMPARE(fixture.backend().requests("POST", QStringLiteral("/chat")).size(), 1);
        QCOMPARE(manager->voiceState(), processing);
        const auto question = fixture.backend().requests("POST", QStringLiteral("/chat")).first().json();
        // The transcript is checked as the text of the last content part of the last message in
        // the request body.
        QCOMPARE(question["messages"].toArray().last()["content"].toArray().last()["text"].toString(),
                 QStringLiteral("what is this?"));

        // Letting the stalled reply finish lets the response task complete and speak the delta.
        fixture.backend().releaseStalled();
        QTRY_VERIFY(manager->currentResponseTask().isFinished());
        QCOMPARE(fixture.tts->spoken, QStringList{QStringLiteral("sure.")});
        QCOMPARE(states.mid(states.size() - 2), (QList<CompanionVoiceState>{responding, idle}));
        // Nothing between the release and the reply showed the user listening or answering.
        const auto whileWaiting = states.mid(statesAtRelease, states.size() - 2 - statesAtRelease);
        QVERIFY(!whileWaiting.contains(listening) && !whileWaiting.contains(responding));
        manager->stop();
    }
};

// Runs the test class without a GUI application.
QTEST_GUILESS_MAIN(SpokenQuestionTests)
#include "SpokenQuestionTests.moc"
