// mirelo-fake-backend: the fake backend proxy as a program, so that Mirelo can be run end
// to end by hand against it (build with MIRELO_BACKEND_BASE_URL=http://127.0.0.1:<port>).
// It serves a scripted conversation: each "/chat" request streams the next reply of the
// script, word by word; the other proxy paths answer as a healthy proxy would. With
// --speech-port it also plays the streaming speech socket at ws://127.0.0.1:<port>/v3/ws,
// which says "Begin", a partial turn for the first audio, and the scripted transcript as
// a finished turn when the speech ends. The upload transcription path
// ("/v1/audio/transcriptions") answers a well-formed upload with the scripted transcript, so
// the same port can serve as MIRELO_UPLOAD_TRANSCRIPTION_HOST.
// It also plays the identity service in its local emulator's URL form (point the program at
// it with FIREBASE_AUTH_EMULATOR_HOST) and Google's authorization and token endpoints (build
// settings MIRELO_GOOGLE_AUTHORIZATION_URL and MIRELO_GOOGLE_TOKEN_URL), with the accounts
// given by --account.

#include "fakes/FakeBackend.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeStreamingSpeechServer.h"
#include "fakes/MultipartForm.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTextStream>
#include <memory>

using namespace mirelo::fakes;

namespace {

// Splits a reply into streaming deltas; "hi  there" gives "hi" and "  there", so joining the
// deltas gives back the reply apart from any trailing white space.
QStringList wordDeltas(const QString& reply) {
    // Each delta is a word with the white space before it, as streamed replies come.
    QStringList deltas;
    // Static, so the pattern is built once however many /chat requests arrive.
    static const QRegularExpression word(QStringLiteral("\\s*\\S+"));
    auto it = word.globalMatch(reply);
    while (it.hasNext()) {
        deltas << it.next().captured();
    }
    return deltas;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Plays Mirelo's backend proxy on 127.0.0.1."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port (0: any free one)."),
                                        QStringLiteral("port"), QStringLiteral("8787"));
    const QCommandLineOption replyOption(
        QStringLiteral("reply"), QStringLiteral("A chat reply; repeat for a conversation, served in turn."),
        QStringLiteral("text"));
    const QCommandLineOption gapOption(QStringLiteral("delta-ms"),
                                       QStringLiteral("Milliseconds between streamed words."),
                                       QStringLiteral("ms"), QStringLiteral("40"));
    const QCommandLineOption ttsOption(QStringLiteral("tts-file"),
                                       QStringLiteral("MP3 file served for \"/tts\" (404 without one)."),
                                       QStringLiteral("path"));
    const QCommandLineOption userOption(QStringLiteral("user-id"),
                                        QStringLiteral("Database user id \"/auth/validate\" returns."),
                                        QStringLiteral("id"), QStringLiteral("fake-user"));
    const QCommandLineOption speechPortOption(
        QStringLiteral("speech-port"), QStringLiteral("Also serve the streaming speech socket on this port."),
        QStringLiteral("port"));
    const QCommandLineOption transcriptOption(QStringLiteral("transcript"),
                                              QStringLiteral("What the speech socket recognises."),
                                              QStringLiteral("text"), QStringLiteral("what is this menu?"));
    const QCommandLineOption uploadTranscriptOption(
        QStringLiteral("upload-transcript"), QStringLiteral("What the upload transcription path answers."),
        QStringLiteral("text"), QStringLiteral("what is this menu?"));
    const QCommandLineOption accountOption(
        QStringLiteral("account"),
        QStringLiteral("An account of the identity service, e-mail:password; repeat for more."),
        QStringLiteral("email:password"), QStringLiteral("ada@example.com:mirelo-test"));
    parser.addOptions({portOption, replyOption, gapOption, ttsOption, userOption, speechPortOption,
                       transcriptOption, uploadTranscriptOption, accountOption});
    parser.process(app);

    // With no --reply given, two built-in replies form the script: one with a point tag and one
    // with none.
    auto replies = parser.values(replyOption);
    if (replies.isEmpty()) {
        replies << QStringLiteral("hi, i'm the fake backend. see that menu up top? that's where it lives. "
                                  "[POINT:40,12:menu]")
                << QStringLiteral("that one's a general question, so nothing to point at. [POINT:none]");
    }
    // A value that is not a number gives 0.
    const int gap = parser.value(gapOption).toInt();

    FakeBackend backend;
    // Port 0 lets the system pick a free one; an unparsable value also gives 0, and the cast keeps
    // only the low 16 bits, so 70000 becomes 4464.
    if (!backend.listen(static_cast<quint16>(parser.value(portOption).toUInt()))) {
        QTextStream(stderr) << "mirelo-fake-backend: cannot listen on port " << parser.value(portOption)
                            << '\n';
        return 1;
    }

    FakeIdentityService identity(backend);
    for (const auto& account : parser.values(accountOption)) {
        const auto colon = account.indexOf(QLatin1Char(':'));
        // colon <= 0 rejects both a missing colon (-1) and an empty e-mail; the password is
        // everything after the first colon, so it may hold colons itself or be empty.
        if (colon <= 0) {
            QTextStream(stderr) << "mirelo-fake-backend: --account wants e-mail:password\n";
            return 1;
        }
        identity.addAccount(account.left(colon), account.mid(colon + 1));
    }

    // The counter sits behind a shared pointer so every copy of the lambda advances the same
    // count.
    auto nextReply = std::make_shared<qsizetype>(0);
    backend.route("POST", QStringLiteral("/chat"), [replies, gap, nextReply](const RecordedRequest&) {
        // The counter wraps around the script: with two replies, the third /chat request gets the
        // first reply again.
        const auto reply = replies[(*nextReply)++ % replies.size()];
        return FakeResponse::chatStream(wordDeltas(reply), gap);
    });
    if (parser.isSet(ttsOption)) {
        QFile file(parser.value(ttsOption));
        if (!file.open(QIODevice::ReadOnly)) {
            QTextStream(stderr) << "mirelo-fake-backend: cannot read " << file.fileName() << '\n';
            return 1;
        }
        // The file is read once at start, so later changes to it are not served.
        backend.route("POST", QStringLiteral("/tts"), FakeResponse::text(200, file.readAll(), "audio/mpeg"));
    }
    // Every token request gets the same fixed token.
    backend.route("POST", QStringLiteral("/transcribe-token"),
                  FakeResponse::json(200, {{"token", "fake-token"}}));
    backend.route("POST", QStringLiteral("/auth/validate"),
                  FakeResponse::json(200, {{"user", QJsonObject{{"id", parser.value(userOption)}}}}));
    backend.route("GET", QStringLiteral("/assistant-profiles"),
                  FakeResponse::json(200, {{"profiles", QJsonArray{QJsonObject{
                                                            {"id", "tutor"},
                                                            {"title", "Tutor"},
                                                            {"description", "Explains things patiently"},
                                                            {"system_prompt", "you are a patient tutor."},
                                                        }}}}));
    // Each new session gets the next id: session-1, session-2 and so on, counted from the start of
    // the program.
    auto nextSession = std::make_shared<int>(0);
    backend.route("POST", QStringLiteral("/sessions"), [nextSession](const RecordedRequest&) {
        return FakeResponse::json(
            200, {{"session", QJsonObject{{"id", QStringLiteral("session-%1").arg(++*nextSession)}}}});
    });
    // Every session's context comes back with an empty recentSteps list.
    backend.route("POST", QStringLiteral("/sessions/*/context"),
                  FakeResponse::json(200, {{"context", QJsonObject{{"recentSteps", QJsonArray{}}}}}));
    backend.route("POST", QStringLiteral("/sessions/*/process"), FakeResponse::json(200, {{"ok", true}}));
    backend.route(
        "POST", QStringLiteral("/v1/audio/transcriptions"),
        [transcript = parser.value(uploadTranscriptOption)](const RecordedRequest& request) {
            // Only the length is checked: any Authorization value longer than the 7 bytes of
            // "Bearer " passes, whatever its first word.
            if (request.header("Authorization").size() <= QByteArray("Bearer ").size()) {
                return FakeResponse::json(401, {{"error", QJsonObject{{"message", "no API key"}}}});
            }
            const auto parts = parseMultipartForm(request.header("Content-Type"), request.body);
            // Needs a form part named file whose data starts with "RIFF"; a body that fails to
            // parse counts as having no file.
            const bool hasFile = parts && std::any_of(parts->begin(), parts->end(), [](const auto& part) {
                                     return part.name == "file" && part.data.startsWith("RIFF");
                                 });
            if (!hasFile) {
                return FakeResponse::json(400, {{"error", QJsonObject{{"message", "no WAV file"}}}});
            }
            return FakeResponse::json(200, {{"text", transcript}});
        });

    // Built whether or not --speech-port is set, but it listens only when the option is given.
    mirelo::testing::FakeStreamingSpeechServer speech;
    if (parser.isSet(speechPortOption)) {
        if (!speech.listen(static_cast<quint16>(parser.value(speechPortOption).toUInt()))) {
            QTextStream(stderr) << "mirelo-fake-backend: cannot listen on port "
                                << parser.value(speechPortOption) << '\n';
            return 1;
        }
        const auto turn = [](const QString& text, bool finished) {
            return QJsonDocument(QJsonObject{{"type", "Turn"},
                                             {"transcript", text},
                                             {"turn_order", 0},
                                             {"end_of_turn", finished},
                                             {"turn_is_formatted", finished}})
                .toJson(QJsonDocument::Compact);
        };
        const QString transcript = parser.value(transcriptOption);
        // section(' ', 0, 0) is the first word, so the default transcript "what is this menu?"
        // sends "what" as the unfinished partial turn.
        speech.setTurnsForAudio({turn(transcript.section(QLatin1Char(' '), 0, 0), false)});
        // The whole transcript comes back as a finished, formatted turn when the client forces an
        // endpoint.
        speech.setTurnsForForceEndpoint({turn(transcript, true)});
        speech.setAnswersTerminate(true);
        QTextStream(stdout) << "speech socket on " << speech.baseAddress() << Qt::endl;
    }

    // Prints the method and path of each request as it arrives; the path includes the query.
    QObject::connect(&backend, &FakeBackend::requestReceived, &app, [](const RecordedRequest& request) {
        QTextStream(stdout) << request.method << ' ' << request.path << Qt::endl;
    });
    QTextStream(stdout) << "mirelo-fake-backend listening on " << backend.baseURL() << Qt::endl;
    QTextStream(stdout) << "identity emulator: FIREBASE_AUTH_EMULATOR_HOST=" << identity.emulatorHost()
                        << Qt::endl;
    QTextStream(stdout) << "Google endpoints: " << identity.googleAuthorizationURL() << " and "
                        << identity.googleTokenURL() << " (client secret " << identity.googleClientSecret
                        << ")" << Qt::endl;
    // From here on everything runs in the event loop; the backend, identity and speech objects are
    // locals of main, so they live until exec returns.
    return app.exec();
}
