// A spoken question from the press to the reply, through the real dictation manager (on
// fakes of the microphone and the transcription service) and the real turn.

#include "CompanionFixture.h"
#include "Voice/DovanDictationManager.h"
#include "Voice/FakeAudioInput.h"
#include "Voice/FakeMicrophoneAuthorization.h"
#include "Voice/FakeTranscriptionProvider.h"
#include "fakes/FakeResponse.h"

#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;
using mirelo::fakes::FakeResponse;
namespace sse = mirelo::fakes::sse;

class SpokenQuestionTests : public QObject {
    Q_OBJECT

private slots:
    void theVoiceStateIsProcessingFromTheReleaseUntilTheReply() {
        using enum CompanionVoiceState;
        FakeAudioInput audio;
        FakeMicrophoneAuthorization authorization;
        FakeTranscriptionProvider* provider = nullptr;
        CompanionFixture::Options options;
        options.makeDictation = [&] {
            TranscriptionProviderFactories factories;
            factories.streaming = [&] {
                auto made = std::make_unique<FakeTranscriptionProvider>();
                provider = made.get();
                return made;
            };
            return std::make_unique<DovanDictationManager>(factories, audio, authorization);
        };
        CompanionFixture fixture(options);
        fixture.permissions.grantAll();
        fixture.backend();
        auto manager = fixture.makeManager();
        manager->start();
        QVERIFY(fixture.signIn(*manager));
        QList<CompanionVoiceState> states;
        connect(manager.get(), &CompanionManager::voiceStateChanged, this,
                [&] { states.append(manager->voiceState()); });

        manager->handleShortcutTransition(ShortcutTransition::pressed);
        fixture.advance();
        QCOMPARE(manager->voiceState(), listening);

        fixture.backend().enqueue("POST", QStringLiteral("/chat"),
                                  FakeResponse(200).send(sse::textDelta(QStringLiteral("sure."))).stall());
        manager->handleShortcutTransition(ShortcutTransition::released);
        fixture.advance();
        QCOMPARE(manager->voiceState(), processing);
        const auto statesAtRelease = states.size();

        // The transcript arrives: the recording rests its flags, then submits.
        provider->lastSession()->sendFinalTranscript(QStringLiteral("what is this?"));
        fixture.advance();
        QCOMPARE(manager->voiceState(), processing);
        QTRY_COMPARE(fixture.backend().requests("POST", QStringLiteral("/chat")).size(), 1);
        QCOMPARE(manager->voiceState(), processing);
        const auto question = fixture.backend().requests("POST", QStringLiteral("/chat")).first().json();
        QCOMPARE(question["messages"].toArray().last()["content"].toArray().last()["text"].toString(),
                 QStringLiteral("what is this?"));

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

QTEST_GUILESS_MAIN(SpokenQuestionTests)
#include "SpokenQuestionTests.moc"
