#include "Clients/ClaudeAPI.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace mirelo;

// The standalone fake backend serves its scripted conversation in turn.
class FakeBackendProgramTests : public QObject {
    Q_OBJECT

private slots:
    void servesTheScriptedConversationInTurn() {
        QProcess program;
        program.start(QStringLiteral(MIRELO_FAKE_BACKEND_PROGRAM),
                      {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--delta-ms"),
                       QStringLiteral("1"), QStringLiteral("--reply"),
                       QStringLiteral("first reply [POINT:none]"), QStringLiteral("--reply"),
                       QStringLiteral("second reply")});
        QVERIFY(program.waitForStarted());
        QTRY_VERIFY(program.canReadLine());
        const auto banner = QString::fromUtf8(program.readLine());
        const auto match =
            QRegularExpression(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)")).match(banner);
        QVERIFY2(match.hasMatch(), qPrintable(banner));
        const auto base = match.captured(1);

        ClaudeAPI api(base + QStringLiteral("/chat"), QStringLiteral("m"));
        QStringList replies;
        for (int i = 0; i < 3; ++i) {
            bool done = false;
            auto ask = [](ClaudeAPI& api, QStringList* replies, bool* done) -> Task<void> {
                try {
                    replies->append(
                        (co_await api.analyzeImageStreaming({}, {}, {}, QStringLiteral("q"))).text);
                } catch (...) {
                    replies->append(QStringLiteral("failed"));
                }
                *done = true;
            }(api, &replies, &done);
            QTRY_VERIFY(done);
        }
        QCOMPARE(replies,
                 (QStringList{QStringLiteral("first reply [POINT:none]"), QStringLiteral("second reply"),
                              QStringLiteral("first reply [POINT:none]")}));

        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(base + QStringLiteral("/sessions")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        std::unique_ptr<QNetworkReply> reply(network.post(request, QByteArray("{}")));
        QTRY_VERIFY(reply->isFinished());
        QCOMPARE(reply->readAll(), QByteArray(R"({"session":{"id":"session-1"}})"));

        program.terminate();
        QVERIFY(program.waitForFinished());
    }
};

QTEST_GUILESS_MAIN(FakeBackendProgramTests)
#include "FakeBackendProgramTests.moc"
