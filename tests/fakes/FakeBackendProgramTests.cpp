/*
 * Starts the standalone fake backend program as a child process and drives it with the real
 * clients: the chat client, a plain HTTP client, the upload transcription session and the identity
 * client. Each test reads the program's standard output for the address it actually bound, since
 * "--port 0" lets the system pick one. Every wait goes through QTRY macros, which spin the event
 * loop that the child's output and the network replies need. Each test terminates the program at
 * its end.
 */
#include "Clients/ClaudeAPI.h"
#include "Clients/RestIdentityClient.h"
#include "Support/HttpClient.h"
#include "Support/PlatformError.h"
#include "Voice/OpenAIAudioTranscriptionSession.h"
#include "fakes/FakeSecretStore.h"
#include "fakes/GoogleServiceInfoBundle.h"

#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace mirelo;

// The standalone fake backend serves its scripted conversation in turn.
class FakeBackendProgramTests : public QObject {
    Q_OBJECT
    HttpClient m_network;

private slots:
    void servesTheScriptedConversationInTurn() {
        QProcess program;
        program.start(QStringLiteral(MIRELO_FAKE_BACKEND_PROGRAM),
                      {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--delta-ms"),
                       QStringLiteral("1"), QStringLiteral("--reply"),
                       QStringLiteral("first reply [POINT:none]"), QStringLiteral("--reply"),
                       QStringLiteral("second reply")});
        QVERIFY(program.waitForStarted());
        // Waits for the first complete line of output, the banner that carries the bound address.
        QTRY_VERIFY(program.canReadLine());
        const auto banner = QString::fromUtf8(program.readLine());
        const auto match =
            QRegularExpression(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)")).match(banner);
        QVERIFY2(match.hasMatch(), qPrintable(banner));
        const auto base = match.captured(1);

        ClaudeAPI api(m_network, base + QStringLiteral("/chat"), QStringLiteral("m"));
        QStringList replies;
        // Three asks against two scripted replies: the expected list shows the program goes back
        // to the first reply after the last one.
        for (int i = 0; i < 3; ++i) {
            bool done = false;
            // The coroutine takes the client and the result slots as parameters, not captures,
            // because parameters are stored in the coroutine frame, while the temporary lambda
            // object is gone once the first suspension returns.
            auto ask = [](ClaudeAPI& api, QStringList* replies, bool* done) -> Task<void> {
                try {
                    const QList<ClaudeImage> images;
                    const QList<ClaudeHistoryEntry> history;
                    QString noSystemPrompt;
                    auto question = QStringLiteral("q");
                    const auto reply = co_await api.analyzeImageStreaming(images, std::move(noSystemPrompt),
                                                                          history, std::move(question));
                    replies->append(reply.text);
                } catch (...) {
                    replies->append(QStringLiteral("failed"));
                }
                *done = true;
            }(api, &replies, &done);
            // Each ask must finish before the next one starts, so the replies arrive in the order
            // they were scripted.
            QTRY_VERIFY(done);
        }
        QCOMPARE(replies,
                 (QStringList{QStringLiteral("first reply [POINT:none]"), QStringLiteral("second reply"),
                              QStringLiteral("first reply [POINT:none]")}));

        HttpClient& network = m_network;
        QNetworkRequest request(QUrl(base + QStringLiteral("/sessions")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        std::unique_ptr<QNetworkReply> reply(network.send(request, "POST", QByteArray("{}")));
        QTRY_VERIFY(reply->isFinished());
        // The first session the program creates is answered with the id "session-1".
        QCOMPARE(reply->readAll(), QByteArray(R"({"session":{"id":"session-1"}})"));

        // The upload transcription path answers a recording with the scripted transcript.
        QStringList finals;
        QStringList errors;
        auto upload = OpenAIAudioTranscriptionSession::create(
            network, QUrl(base + QStringLiteral("/v1/audio/transcriptions")), QStringLiteral("sk-fake"),
            QStringLiteral("gpt-4o-transcribe"), {}, [](const QString&) {},
            [&](const QString& text) { finals << text; },
            [&](std::exception_ptr error) { errors << describeError(error); });
        // A constant buffer of 1024 samples is enough for the program to answer with its scripted
        // transcript.
        const std::vector<float> samples(1024, 0.25f);
        upload->appendAudioBuffer(AudioPCMBuffer{{16000, 1}, samples.data(), 1024});
        upload->requestFinalTranscript();
        // Waits for either callback, so that an error shows up in the comparisons below rather
        // than as a timeout.
        QTRY_VERIFY(!finals.isEmpty() || !errors.isEmpty());
        // Errors are compared first so that a failure prints the error's description.
        QCOMPARE(errors, QStringList{});
        QCOMPARE(finals, QStringList{QStringLiteral("what is this menu?")});

        // Stops the child process so that it does not outlive the test.
        program.terminate();
        QVERIFY(program.waitForFinished());
    }

    // So that a person can sign in against it: the identity emulator knows the given account.
    void playsTheIdentityServiceWithTheGivenAccounts() {
        QProcess program;
        program.start(QStringLiteral(MIRELO_FAKE_BACKEND_PROGRAM),
                      {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--account"),
                       QStringLiteral("grace@example.com:cobol-1959")});
        QVERIFY(program.waitForStarted());
        QString emulatorHost;
        // Drains every line available on each retry, because the line naming the emulator host
        // need not be the first one printed.
        QTRY_VERIFY([&] {
            while (program.canReadLine()) {
                const auto match = QRegularExpression(QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST=(\\S+)"))
                                       .match(QString::fromUtf8(program.readLine()));
                if (match.hasMatch()) {
                    emulatorHost = match.captured(1);
                }
            }
            return !emulatorHost.isEmpty();
        }());
        testing::GoogleServiceInfoBundle info(
            QMap<QString, QString>{{QStringLiteral("API_KEY"), QStringLiteral("any-key")}});
        testing::FakeSecretStore keyring;
        // Fails the test if the printed host cannot be turned into endpoints.
        const auto endpoints = RestIdentityClient::emulatorEndpoints(emulatorHost);
        QVERIFY(endpoints);
        RestIdentityClient identity(m_network, keyring, *endpoints, info.bundle());
        QVERIFY(identity.configure().isFinished()); // nothing remembered: at once
        // The --account value pairs an email with a password after the colon: a different password
        // must fail, and only the given one signs in.
        const auto wrong =
            identity.signInWithEmail(QStringLiteral("grace@example.com"), QStringLiteral("fortran"));
        QTRY_VERIFY(wrong.isFinished());
        QVERIFY(wrong.error());
        const auto right =
            identity.signInWithEmail(QStringLiteral("grace@example.com"), QStringLiteral("cobol-1959"));
        QTRY_VERIFY(right.isFinished());
        QVERIFY(!right.error());
        QCOMPARE(identity.currentUser()->email, QStringLiteral("grace@example.com"));
        program.terminate();
        QVERIFY(program.waitForFinished());
    }
};

// A core application without a GUI is enough: it supplies the event loop for the process output,
// the sockets and the coroutines.
QTEST_GUILESS_MAIN(FakeBackendProgramTests)
#include "FakeBackendProgramTests.moc"
