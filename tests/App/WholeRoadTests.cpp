// The whole road on the test desktop, with the program's own parts wired as the program wires
// them (LinuxApplication) and only the outside services played by loopback fakes: sign in
// with e-mail and password, hold Control+Alt while the virtual microphone speaks a question,
// release, and follow the question to the backend, the spoken reply, the companion at the
// pointed element and the stored memory step. The steps run in order and share the road;
// each checks one thing and says what is missing when it fails.

#include "App/LinuxApplication.h"
#include "Companion/CompanionManager.h"
#include "Platform/InputPeer.h"
#include "Platform/SoundMonitor.h"
#include "Platform/ToneMp3.h"
#include "Support/Log.h"
#include "Support/UserDefaults.h"
#include "TestSupport/ScopedUserDefaults.h"
#include "fakes/FakeBackend.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeStreamingSpeechServer.h"
#include "fakes/GoogleServiceInfoBundle.h"
#include "fakes/SecretLogScan.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QtEndian>

using namespace mirelo;
using namespace mirelo::test;
using mirelo::fakes::FakeBackend;
using mirelo::fakes::FakeIdentityService;
using mirelo::fakes::FakeResponse;
using mirelo::fakes::RecordedRequest;
using mirelo::testing::FakeStreamingSpeechServer;
using mirelo::testing::GoogleServiceInfoBundle;
using mirelo::testing::SecretLogScan;

namespace {

const QString kEmail = QStringLiteral("ada@example.com");
const QString kPassword = QStringLiteral("correct horse");
const QString kQuestion = QStringLiteral("where is the save button");
const QString kSpokenReply = QStringLiteral("The save button is at the top of the second screen.");
// Monitor B (1280x1024 at 1920,0) is captured at its own size, so a screenshot pixel is a
// pixel of the monitor.
const QPoint kPointOnScreen2{400, 300};
// The point in root-window coordinates: (1920, 0) + (400, 300) = (2320, 300).
const QPoint kPointInX11 = QPoint(1920, 0) + kPointOnScreen2;
// Used to turn root coordinates, counted down from the top, into coordinates counted up from the
// bottom of the primary screen: y 300 becomes 1080 − 300 = 780.
constexpr int kPrimaryScreenHeight = 1080;
// The sound served as the reply by /tts. Its seconds field is the length theReplyIsHeard expects
// to hear.
const Tone kReplyTone{0.8, 523, 0.5, 44100, 1};

// Key codes for the input peer's key command; holding both is the shortcut that starts listening.
constexpr quint8 kControlL = 37;
constexpr quint8 kAltL = 64;

bool isCompanionColour(const QColor& colour) {
    // Matches a colour with high green, fairly high red and low blue, as the companion is drawn.
    return colour.green() > 230 && colour.red() > 185 && colour.blue() < 140;
}

// The composited screen around `point` (root coordinates): whether the companion covers it.
bool companionDrawnAt(QPoint point) {
    // A point on no screen counts as not drawn.
    QScreen* screen = QGuiApplication::screenAt(point);
    if (screen == nullptr) {
        return false;
    }
    const QPoint local = point - screen->geometry().topLeft();
    // Grabs a 5×5 square whose centre, pixel (2,2), is the point, in coordinates local to its
    // screen. A null image counts as not drawn.
    const QImage image = screen->grabWindow(0, local.x() - 2, local.y() - 2, 5, 5).toImage();
    return !image.isNull() && isCompanionColour(image.pixelColor(2, 2));
}

// The loudest sample of the 16-bit audio the speech server received.
double peakOfReceivedAudio(const FakeStreamingSpeechServer& speech) {
    // Reads each binary frame as little-endian 16-bit samples, skipping a trailing odd byte (i + 1
    // < size). It keeps the largest magnitude and divides by 32768, so a peak of 3277 gives about
    // 0.1.
    qint16 peak = 0;
    for (const auto& frame : speech.frames()) {
        if (!frame.isBinary) {
            continue;
        }
        const auto* pcm = reinterpret_cast<const uchar*>(frame.data.constData());
        for (qsizetype i = 0; i + 1 < frame.data.size(); i += 2) {
            peak = std::max<qint16>(peak, static_cast<qint16>(std::abs(qFromLittleEndian<qint16>(pcm + i))));
        }
    }
    return peak / 32768.0;
}

} // namespace

class WholeRoadTests : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    std::unique_ptr<ScopedUserDefaults> m_defaults;
    std::unique_ptr<GoogleServiceInfoBundle> m_serviceInfo;
    std::unique_ptr<SecretLogScan> m_logScan;
    std::unique_ptr<FakeBackend> m_backend;
    std::unique_ptr<FakeIdentityService> m_identity;
    std::unique_ptr<FakeStreamingSpeechServer> m_speech;
    std::unique_ptr<SoundMonitor> m_sound;
    std::unique_ptr<InputPeer> m_input;
    std::unique_ptr<LinuxApplication> m_application;
    QString m_questionWav;
    // Stays −1 until the first /tts request. It then holds the sound monitor's frame count at that
    // moment, where the search for the reply's sound begins.
    qint64 m_soundFrameAtTTSRequest = -1;

    // The companion manager inside the application; valid only while m_application exists.
    CompanionManager& manager() { return m_application->companionManager(); }

    QList<RecordedRequest> chatRequests() const {
        return m_backend->requests("POST", QStringLiteral("/chat"));
    }

    // Holds Control+Alt while the virtual microphone plays the question, then lets go.
    void askAloud() {
        // Taken before the press, so the wait below needs a new connection from this question.
        const auto connectionsBefore = m_speech->connectionCount();
        QVERIFY(m_input->send(QStringLiteral("key %1 1").arg(kControlL)));
        QVERIFY(m_input->send(QStringLiteral("key %1 1").arg(kAltL)));
        QVERIFY2(
            QTest::qWaitFor([&] { return manager().voiceState() == CompanionVoiceState::listening; }, 15000),
            "holding Control+Alt did not start listening");
        // The microphone is recording once its (silent) buffers reach the speech socket.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return m_speech->connectionCount() > connectionsBefore && m_speech->isConnected() &&
                                m_speech->binaryFrameCount() > 2;
                     },
                     15000),
                 "no microphone audio reached the speech socket while the shortcut was held");
        // Counted before the question is played, to prove below that frames arrived while it
        // played.
        const auto framesBeforeSpeech = m_speech->frames().size();
        QProcess play;
        // paplay plays the spoken question into the micsink device, which the program records as
        // its microphone.
        play.start(QStringLiteral("paplay"), {QStringLiteral("--device=micsink"), m_questionWav});
        QVERIFY2(QTest::qWaitFor([&] { return play.state() == QProcess::NotRunning; }, 30000),
                 "paplay did not finish playing the question");
        QCOMPARE(play.exitCode(), 0);
        // What was played has passed the converter and the socket once a little more follows it.
        const auto framesAfterSpeech = m_speech->frames().size();
        // Ten frames beyond the end of playback, so the tail of the question has passed the
        // converter before the keys are let go.
        QVERIFY2(QTest::qWaitFor([&] { return m_speech->frames().size() > framesAfterSpeech + 10; }, 15000),
                 "the recording stopped reaching the speech socket");
        QVERIFY(framesAfterSpeech > framesBeforeSpeech);
        // Releases Alt and then Control, the reverse of the press order.
        QVERIFY(m_input->send(QStringLiteral("key %1 0").arg(kAltL)));
        QVERIFY(m_input->send(QStringLiteral("key %1 0").arg(kControlL)));
    }

private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("MIRELO_TEST_DESKTOP") ||
            qEnvironmentVariableIsEmpty("MIRELO_TEST_SOUND") ||
            qEnvironmentVariableIntValue("MIRELO_TEST_KEYRING") != 1) {
            // Each of these runs needs the desktop, its sound server and its keyring; without any
            // one of them the whole suite is skipped.
            QSKIP("needs the test desktop, its sound server and its keyring (scripts/test)");
        }
        QVERIFY(m_folder.isValid());
        // The program's defaults are kept in a file in the temporary folder, not in the user's
        // own.
        m_defaults = std::make_unique<ScopedUserDefaults>(m_folder.filePath(QStringLiteral("defaults.conf")));
        m_serviceInfo = std::make_unique<GoogleServiceInfoBundle>(
            QMap<QString, QString>{{QStringLiteral("API_KEY"), QStringLiteral("road-api-key")},
                                   {QStringLiteral("CLIENT_ID"), QStringLiteral("road-client.apps")}});
        m_logScan = std::make_unique<SecretLogScan>();
        // Onboarded already; the screen-content grant is the one the program keeps itself.
        UserDefaults::standard().set(DefaultsKey::hasCompletedOnboarding, true);
        UserDefaults::standard().set(DefaultsKey::hasScreenContentPermission, true);

        // espeak-ng writes a 22050 Hz mono WAV, which paplay plays into the virtual microphone.
        m_questionWav = m_folder.filePath(QStringLiteral("question.wav"));
        QProcess espeak;
        espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), m_questionWav, kQuestion});
        QVERIFY2(espeak.waitForFinished(30000) && espeak.exitCode() == 0,
                 "espeak-ng could not speak the question");

        m_backend = std::make_unique<FakeBackend>();
        QVERIFY(m_backend->listen());
        // The identity service runs on the fake backend, with one account whose display name Ada
        // is checked after sign-in.
        m_identity = std::make_unique<FakeIdentityService>(*m_backend);
        m_identity->addAccount(kEmail, kPassword, QStringLiteral("Ada"));
        m_backend->route("POST", QStringLiteral("/auth/validate"),
                         FakeResponse::json(200, {{"user", QJsonObject{{"id", "db-ada"}}}}));
        m_backend->route("GET", QStringLiteral("/assistant-profiles"),
                         FakeResponse::json(200, {{"profiles", QJsonArray{}}}));
        m_backend->route("POST", QStringLiteral("/transcribe-token"),
                         FakeResponse::json(200, {{"token", "road-speech-token"}}));
        m_backend->route("POST", QStringLiteral("/sessions"),
                         FakeResponse::json(200, {{"session", QJsonObject{{"id", "road-session"}}}}));
        m_backend->route("POST", QStringLiteral("/sessions/*/context"),
                         FakeResponse::json(200, {{"context", QJsonObject{{"goal", kQuestion},
                                                                          {"recentSteps", QJsonArray{}}}}}));
        m_backend->route("POST", QStringLiteral("/sessions/*/process"),
                         FakeResponse::json(200, {{"ok", true}}));
        // The reply reaches the program as three chunks. The first two rebuild kSpokenReply
        // exactly (left(20) + mid(20)), and the third adds the tag " [POINT:400,300:save
        // button:screen2]". The /tts text and memory checks show the tag is kept out of the spoken
        // reply.
        m_backend->enqueue("POST", QStringLiteral("/chat"),
                           FakeResponse::chatStream({kSpokenReply.left(20), kSpokenReply.mid(20),
                                                     QStringLiteral(" [POINT:%1,%2:save button:screen2]")
                                                         .arg(kPointOnScreen2.x())
                                                         .arg(kPointOnScreen2.y())}));
        // Every /chat request also gets a fixed routed reply that carries [POINT:none].
        m_backend->route("POST", QStringLiteral("/chat"),
                         FakeResponse::chatStream({QStringLiteral("Still there. [POINT:none]")}));
        const QByteArray replyAudio = makeToneMp3(kReplyTone);
        QVERIFY2(!replyAudio.isEmpty(), "the reply's MP3 could not be made");
        // Only the first /tts request sets the frame count, so every later measurement starts at
        // the first reply.
        m_backend->route("POST", QStringLiteral("/tts"), [this, replyAudio](const RecordedRequest&) {
            if (m_soundFrameAtTTSRequest < 0) {
                m_soundFrameAtTTSRequest = m_sound->frameCount();
            }
            return FakeResponse::text(200, replyAudio, "audio/mpeg");
        });

        m_speech = std::make_unique<FakeStreamingSpeechServer>();
        QVERIFY(m_speech->listen());
        m_speech->setAnswersTerminate(true);
        // Audio gets a partial turn ("where"). The end-of-question request gets the full question
        // as the final turn, and that transcript is what /chat must carry.
        m_speech->setTurnsForAudio(
            {R"({"type":"Turn","transcript":"where","turn_order":0,"end_of_turn":false})"});
        m_speech->setTurnsForForceEndpoint(
            {QStringLiteral(R"({"type":"Turn","transcript":"%1","turn_order":0,"end_of_turn":true})")
                 .arg(kQuestion)
                 .toUtf8()});

        m_sound = std::make_unique<SoundMonitor>();
        QVERIFY2(m_sound->start(), "the sink's monitor cannot be recorded");
        m_input = std::make_unique<InputPeer>();
        QVERIFY2(m_input->start(QStringLiteral(MIRELO_INPUT_PEER)), "the XTest input peer did not start");
        // The pointer rests on monitor A, so monitor B is the second screen of every capture.
        QVERIFY(m_input->send(QStringLiteral("pointer 600 400")));

        LinuxApplicationSettings settings;
        settings.backendBaseURL = m_backend->baseURL();
        // Strips "/v3/ws" from the speech server's address, as for the program's --speech-host.
        settings.streamingSpeechHost = m_speech->baseAddress().chopped(QStringLiteral("/v3/ws").size());
        settings.identity = *RestIdentityClient::emulatorEndpoints(m_identity->emulatorHost());
        settings.google = {m_identity->googleAuthorizationURL(), m_identity->googleTokenURL(),
                           m_identity->googleClientSecret};
        settings.analyticsDistinctId = QStringLiteral("road-user");
        settings.resourcesPath = m_serviceInfo->bundle().resourcesPath();
        // Entries of their own in the session's keyring, so parallel suites do not meet.
        settings.bundleIdentifier =
            QStringLiteral("com.orveldovan.mirelo.road.") + QUuid::createUuid().toString(QUuid::Id128);
        settings.autostartFolder = m_folder.filePath(QStringLiteral("autostart"));
        settings.executablePath = QCoreApplication::applicationFilePath();
        // Returns false for every URL, so no browser is opened during the run.
        settings.openBrowser = [](const QUrl&) {
            return false;
        };
        m_application = std::make_unique<LinuxApplication>(settings);
        // Called directly, as the program does once it has started, since no event loop launches
        // it here.
        m_application->delegate().applicationDidFinishLaunching();
        QVERIFY2(!manager().isFirebaseSignedIn(), "a fresh keyring entry should start signed out");
    }

    void cleanupTestCase() {
        // The last question may still be under way: it ends with the program.
        bool turnEnded = true;
        if (m_application) {
            // Taken before termination, so after the application is destroyed it can be checked
            // whether the turn ended with it. An invalid task means no turn was under way.
            const Task<void> turn = manager().currentResponseTask();
            m_application->delegate().applicationWillTerminate();
            m_application.reset();
            turnEnded = !turn.isValid() || turn.isFinished();
        }
        m_input.reset();
        if (m_logScan && m_identity) {
            // The scan looks for every secret the identity service handed out, plus the API key
            // and speech token, in the lines the run logged.
            m_logScan->addSecrets(
                m_identity->secretsSeen() +
                QStringList{QStringLiteral("road-api-key"), QStringLiteral("road-speech-token")});
            const auto leaks = m_logScan->linesWithSecrets();
            QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        }
        QVERIFY2(turnEnded, "the question under way did not end with the program");
    }

    void signingInWithEmailAndPasswordValidatesWithTheBackend() {
        const auto signIn = manager().signInWithEmail(kEmail, kPassword);
        QVERIFY2(QTest::qWaitFor([&] { return signIn.isFinished(); }, 30000), "the sign-in did not end");
        QVERIFY2(manager().firebaseAuthenticationErrorMessage() == std::nullopt,
                 qPrintable(manager().firebaseAuthenticationErrorMessage().value_or(QString())));
        QVERIFY2(QTest::qWaitFor([&] { return manager().isFirebaseSignedIn(); }, 15000),
                 "the identity service's sign-in did not reach the core");
        QCOMPARE(manager().firebaseSignedInUserDisplayLabel(), QStringLiteral("Ada"));
        QVERIFY2(QTest::qWaitFor(
                     [&] { return !m_backend->requests("POST", QStringLiteral("/auth/validate")).isEmpty(); },
                     15000),
                 "the signed-in user was not validated with the backend");
        const auto bearer =
            m_backend->requests("POST", QStringLiteral("/auth/validate")).first().header("authorization");
        QVERIFY2(bearer.startsWith("Bearer ") &&
                     m_identity->isCurrentIdToken(QString::fromUtf8(bearer.mid(7))),
                 "the validation does not carry the identity service's ID token");
        QVERIFY2(QTest::qWaitFor([&] { return manager().isOverlayVisible(); }, 15000),
                 "the companion overlay is not shown for the signed-in, fully set-up user");
    }

    void holdingTheShortcutStreamsTheSpokenQuestion() {
        askAloud();
        if (QTest::currentTestFailed()) {
            return;
        }
        const double peak = peakOfReceivedAudio(*m_speech);
        // Above 0.05 of full scale, so the socket heard the spoken question and not only silent
        // buffers.
        QVERIFY2(peak > 0.05,
                 qPrintable(QStringLiteral("the speech socket heard no speech (peak %1)").arg(peak)));
        QVERIFY2(m_speech->query().contains(QStringLiteral("token=road-speech-token")),
                 "the speech socket was not opened with the backend's temporary token");
        QVERIFY2(QTest::qWaitFor(
                     [&] { return m_speech->textFrames().contains(R"({"type":"ForceEndpoint"})"); }, 15000),
                 "releasing the shortcut did not ask the speech socket for the final transcript");
    }

    void theChatRequestCarriesBothScreensTheTranscriptAndAFreshToken() {
        QVERIFY2(QTest::qWaitFor([&] { return !chatRequests().isEmpty(); }, 30000),
                 "no chat request reached the backend after the shortcut was released");
        const auto request = chatRequests().first();
        const auto bearer = request.header("authorization");
        QVERIFY2(bearer.startsWith("Bearer ") &&
                     m_identity->isCurrentIdToken(QString::fromUtf8(bearer.mid(7))),
                 "the chat request does not carry the signed-in user's current ID token");
        const auto messages = request.json().value(QStringLiteral("messages")).toArray();
        QVERIFY2(!messages.isEmpty(), "the chat request has no messages");
        const auto content = messages.last().toObject().value(QStringLiteral("content")).toArray();
        // Five parts in order: image 1, label 1, image 2, label 2, question. Image i sits at 2i
        // and its label at 2i+1, so screen 2 uses indexes 2 and 3.
        QCOMPARE(content.size(), 5);
        const QStringList labels{QStringLiteral("screen 1 of 2 — cursor is on this screen (primary focus)"),
                                 QStringLiteral("screen 2 of 2 — secondary screen")};
        // Screen 2 arrives at its own 1280×1024, while screen 1 arrives as a 1280×720 image.
        const QList<QSize> sizes{{1280, 720}, {1280, 1024}};
        for (int i = 0; i < 2; ++i) {
            const auto image = content.at(2 * i).toObject();
            const auto source = image.value(QStringLiteral("source")).toObject();
            QCOMPARE(source.value(QStringLiteral("media_type")).toString(), QStringLiteral("image/jpeg"));
            QByteArray jpeg =
                QByteArray::fromBase64(source.value(QStringLiteral("data")).toString().toLatin1());
            QBuffer buffer(&jpeg);
            QImageReader reader(&buffer, "jpeg");
            QVERIFY2(reader.canRead(), qPrintable(QStringLiteral("image %1 is not a JPEG").arg(i + 1)));
            QCOMPARE(reader.size(), sizes.at(i));
            // Each label ends with its image's size, for example "screen 2 of 2 — secondary screen
            // (image dimensions: 1280x1024 pixels)".
            const auto label = labels.at(i) + QStringLiteral(" (image dimensions: %1x%2 pixels)")
                                                  .arg(sizes.at(i).width())
                                                  .arg(sizes.at(i).height());
            QCOMPARE(content.at(2 * i + 1).toObject().value(QStringLiteral("text")).toString(), label);
        }
        QCOMPARE(content.at(4).toObject().value(QStringLiteral("text")).toString(), kQuestion);
        // The first question of the run has nothing before it.
        QCOMPARE(messages.size(), 1);
    }

    void thePointedElementIsPublishedOnTheSecondMonitor() {
        QVERIFY2(
            QTest::qWaitFor([&] { return manager().detectedElementScreenLocation().has_value(); }, 30000),
            "the reply's pointing tag was not published");
        // The tag's (400,300) on screen 2 becomes root (2320,300), which is published as (2320,
        // 1080 − 300 = 780).
        const QPointF expected(kPointInX11.x(), kPrimaryScreenHeight - kPointInX11.y());
        QCOMPARE(*manager().detectedElementScreenLocation(), expected);
        // Screen 2's frame counted up from the bottom of the primary: y = 1080 − 1024 = 56, width
        // 1280, height 1024.
        QCOMPARE(manager().detectedElementDisplayFrame(),
                 QRectF(1920, kPrimaryScreenHeight - 1024, 1280, 1024));
    }

    void theCompanionIsDrawnAtThePoint() {
        // It flies to just below and right of the point and stays there while its bubble shows.
        const QPoint companion = kPointInX11 + QPoint(8, 12);
        QVERIFY2(QTest::qWaitFor([&] { return companionDrawnAt(companion); }, 15000),
                 qPrintable(QStringLiteral("the companion was never drawn at (%1, %2) of the root window")
                                .arg(companion.x())
                                .arg(companion.y())));
        // (635,425) is beside the pointer's resting place at 600,400. The companion must have left
        // it.
        QVERIFY2(!companionDrawnAt(QPoint(600, 400) + QPoint(35, 25)),
                 "the companion is still drawn beside the pointer while it points");
    }

    void theReplyIsHeard() {
        QVERIFY2(QTest::qWaitFor([&] { return m_soundFrameAtTTSRequest >= 0; }, 30000),
                 "the reply was never fetched from /tts");
        // The text sent for speech must equal kSpokenReply, with the POINT tag removed.
        const auto ttsRequest = m_backend->requests("POST", QStringLiteral("/tts")).first();
        QCOMPARE(ttsRequest.json().value(QStringLiteral("text")).toString(), kSpokenReply);
        QVERIFY2(m_sound->waitUntil(
                     [&] { return m_sound->firstSoundFrame(m_soundFrameAtTTSRequest).has_value(); }, 15),
                 "nothing was heard on the sink's monitor after the reply was fetched");
        QVERIFY2(m_sound->waitUntil([&] { return manager().voiceState() == CompanionVoiceState::idle; }, 30),
                 "the turn did not come back to idle after speaking");
        // Records 0.3 more, so the end of the reply's sound is in the recording before it is
        // measured.
        QVERIFY(m_sound->recordFor(0.3));
        const double heard = m_sound->audibleSeconds(m_soundFrameAtTTSRequest);
        // The sound heard from the first /tts request on must last the tone's length, give or take
        // 0.02 s.
        QVERIFY2(
            std::abs(heard - kReplyTone.seconds) < 0.02,
            qPrintable(
                QStringLiteral("heard %1 s of sound, the reply is %2 s").arg(heard).arg(kReplyTone.seconds)));
    }

    void aMemoryStepWithThePointIsStored() {
        // road-session is the id the fake /sessions route returns, so the step is stored under
        // that session.
        const auto process = QStringLiteral("/sessions/road-session/process");
        QVERIFY2(QTest::qWaitFor([&] { return !m_backend->requests("POST", process).isEmpty(); }, 15000),
                 "no memory step was stored");
        const auto step = m_backend->requests("POST", process).first().json();
        QCOMPARE(step.value(QStringLiteral("userInstruction")).toString(), kQuestion);
        const auto output = step.value(QStringLiteral("aiOutput")).toObject();
        QCOMPARE(output.value(QStringLiteral("speech")).toString(), kSpokenReply);
        // The point is stored in screen-2 coordinates as the tag gave them (400,300), not in root
        // coordinates.
        const QJsonObject point{
            {"x", kPointOnScreen2.x()}, {"y", kPointOnScreen2.y()}, {"label", "save button"}, {"screen", 2}};
        QCOMPARE(output.value(QStringLiteral("point")).toObject(), point);
    }

    void theNextQuestionCarriesTheFirstExchange() {
        // Counted before the second question, so the wait below needs a new /chat request.
        const auto chatsBefore = chatRequests().size();
        askAloud();
        if (QTest::currentTestFailed()) {
            return;
        }
        QVERIFY2(QTest::qWaitFor([&] { return chatRequests().size() > chatsBefore; }, 30000),
                 "the second question did not reach the backend");
        const auto messages = chatRequests().last().json().value(QStringLiteral("messages")).toArray();
        // Three messages: the first question, the first reply without its POINT tag, and then the
        // new question.
        QCOMPARE(messages.size(), 3);
        QCOMPARE(messages.at(0).toObject(), (QJsonObject{{"role", "user"}, {"content", kQuestion}}));
        QCOMPARE(messages.at(1).toObject(), (QJsonObject{{"role", "assistant"}, {"content", kSpokenReply}}));
    }
};

QTEST_MAIN(WholeRoadTests)
#include "WholeRoadTests.moc"
