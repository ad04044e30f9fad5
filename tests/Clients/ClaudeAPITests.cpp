/*
 * Checks ClaudeAPI's streaming image questions end to end against a local FakeBackend that stands
 * in for the chat endpoint. Each test scripts the reply to POST /chat, starts a call through the
 * ask coroutine, which records how the call ended in an Outcome, and waits with QTRY until the
 * call is finished. It then checks what the server recorded (headers, JSON body, connection
 * numbers, dropped responses), the reply text or error, and the log lines. init builds a fresh
 * backend and ClaudeAPI for every test, and cleanup tears them down. ScopedVirtualClock and
 * SwitchableReachability let timeouts and offline waits be stepped exactly, without real waiting.
 */
#include "Clients/ClaudeAPI.h"
#include "Clients/ClaudeStreamReader.h"
#include "Support/HttpClient.h"
#include "Support/Log.h"
#include "Support/NetworkReachability.h"
#include "Support/PlatformError.h"
#include "Support/VirtualClock.h"
#include "TestSupport/LogCapture.h"
#include "fakes/FakeBackend.h"

#include <QAbstractEventDispatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace mirelo;
using namespace mirelo::fakes;

namespace {

// Result of one ask call. finished is set only after the call returns, is cancelled or fails with
// a PlatformError, so tests poll it. reply is filled only on success, so at most one of reply,
// cancelled and error is set.
struct Outcome {
    bool finished = false;
    bool cancelled = false;
    std::optional<ClaudeReply> reply;
    std::optional<PlatformError> error;
};

// Runs one streaming question and sorts its end into outcome. Any exception other than
// CancellationError or PlatformError escapes before finished is set. Tests keep the returned Task
// in a local so the call stays alive while they wait, and outcome must outlive it.
Task<void> ask(ClaudeAPI& api, Outcome* outcome, QList<ClaudeImage> images = {},
               QList<ClaudeHistoryEntry> history = {}, QString systemPrompt = QStringLiteral("be brief"),
               QString userPrompt = QStringLiteral("what is this?")) {
    try {
        outcome->reply = co_await api.analyzeImageStreaming(images, systemPrompt, history, userPrompt);
    } catch (const CancellationError&) {
        outcome->cancelled = true;
    } catch (const PlatformError& error) {
        outcome->error = error;
    }
    // Set last, so a test that sees finished can read reply, cancelled and error together.
    outcome->finished = true;
}

// The filler bytes only give the images some length. kPng begins with the four bytes that the
// "exactly the signature" row maps to image/png, and kJpeg does not, so it takes the image/jpeg
// default.
const QByteArray kJpeg = QByteArray::fromHex("ffd8ffe000104a464946") + QByteArray(300, 'j');
const QByteArray kPng = QByteArray::fromHex("89504e470d0a1a0a") + QByteArray(40, 'p');

// A network that the test takes down and brings back.
class SwitchableReachability final : public NetworkReachability {
public:
    // Registers itself as the reachability the client consults, and the destructor clears that
    // again, so only one instance should be alive at a time.
    SwitchableReachability() { NetworkReachability::setCurrent(this); }
    ~SwitchableReachability() override { NetworkReachability::setCurrent(nullptr); }
    bool isKnownOffline() const override { return m_offline; }
    void setOffline(bool offline) {
        m_offline = offline;
        // Emitting changed lets a request that is waiting for the network check again at once
        // instead of waiting for a timer.
        emit changed();
    }

private:
    bool m_offline = false;
};

// Builds one server-sent-events data line with the "data: " prefix and a single "\n", for payloads
// the sse helpers do not build.
QByteArray dataLine(const QByteArray& json) {
    return "data: " + json + "\n";
}

} // namespace

class ClaudeAPITests : public QObject {
    Q_OBJECT

private:
    // Shared by all the tests, while the backend and the API are rebuilt for each one.
    HttpClient m_network;
    FakeBackend* m_backend = nullptr;
    std::unique_ptr<ClaudeAPI> m_api;

    // Returns an empty RecordedRequest unless exactly one chat POST arrived. A stray retry or a
    // missing request then fails the later comparisons instead of indexing out of range.
    RecordedRequest onlyChatRequest() {
        const auto requests = m_backend->requests("POST", QStringLiteral("/chat"));
        return requests.size() == 1 ? requests.first() : RecordedRequest{};
    }

private slots:
    // Each test gets its own listening server and a client pointed at that server's /chat URL, so
    // routes and recorded requests never leak between tests.
    void init() {
        m_backend = new FakeBackend(this);
        QVERIFY(m_backend->listen());
        m_api = std::make_unique<ClaudeAPI>(m_network, m_backend->baseURL() + QStringLiteral("/chat"),
                                            QStringLiteral("claude-sonnet-4-6"));
    }

    // The API is destroyed before the backend, so any call still in flight ends while its server
    // still exists.
    void cleanup() {
        m_api.reset();
        delete m_backend;
    }

    void requestCarriesTheHeadersAndTheBearerTokenOnlyWhenThereIsOne_data() {
        QTest::addColumn<std::optional<QString>>("token");
        QTest::newRow("signed in") << std::optional<QString>(QStringLiteral("id.token.value"));
        QTest::newRow("no token") << std::optional<QString>();
    }

    void requestCarriesTheHeadersAndTheBearerTokenOnlyWhenThereIsOne() {
        QFETCH(std::optional<QString>, token);
        m_backend->route("POST", QStringLiteral("/chat"), FakeResponse::chatStream({QStringLiteral("ok")}));
        // A std::nullopt token clears the token, which the "no token" row expects to remove the
        // Authorization header entirely.
        m_api->setAuthToken(token);
        Outcome outcome;
        auto asking = ask(*m_api, &outcome);
        QTRY_VERIFY(outcome.finished);

        const auto request = onlyChatRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/chat"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        // The header must be absent, not empty, when there is no token.
        QCOMPARE(request.hasHeader("Authorization"), token.has_value());
        if (token) {
            QCOMPARE(request.header("Authorization"), "Bearer " + token->toUtf8());
        }
        // No cookies are sent even on the first request.
        QVERIFY(!request.hasHeader("Cookie"));
    }

    void bodyHasTheFiveMembersWithHistoryImagesLabelsAndThePromptLast_data() {
        QTest::addColumn<QList<ClaudeImage>>("images");
        QTest::addColumn<QList<ClaudeHistoryEntry>>("history");

        QTest::newRow("no images, no history") << QList<ClaudeImage>{} << QList<ClaudeHistoryEntry>{};
        QTest::newRow("two images, two exchanges")
            << QList<ClaudeImage>{{kJpeg, QStringLiteral("screen 1 of 2 — primary focus")},
                                  {kPng, QStringLiteral("screen 2 of 2")}}
            << QList<ClaudeHistoryEntry>{
                   {QStringLiteral("first question"), QStringLiteral("first answer")},
                   {QStringLiteral("second question"), QStringLiteral("second answer")}};
        // Covers quotes, backslashes, a control character, CRLF, an emoji and images only two or
        // three bytes long, so JSON escaping and short Base64 inputs are both exercised.
        QTest::newRow("texts needing escapes")
            << QList<ClaudeImage>{{QByteArray("\x89PN", 3),
                                   QStringLiteral("a \"quoted\" \\ label\n\ttab \x01")},
                                  {QByteArray("ab"), QStringLiteral("two bytes")}}
            << QList<ClaudeHistoryEntry>{
                   {QStringLiteral("emoji 🎯 and — dash"), QStringLiteral("line\r\nbreak")}};
    }

    void bodyHasTheFiveMembersWithHistoryImagesLabelsAndThePromptLast() {
        QFETCH(QList<ClaudeImage>, images);
        QFETCH(QList<ClaudeHistoryEntry>, history);
        m_backend->route("POST", QStringLiteral("/chat"), FakeResponse::chatStream({QStringLiteral("ok")}));
        const auto system = QStringLiteral("system \"prompt\"\nline two");
        const auto prompt = QStringLiteral("where is the \\save\\ button?");
        LogCapture log;
        Outcome outcome;
        auto asking = ask(*m_api, &outcome, images, history, system, prompt);
        QTRY_VERIFY(outcome.finished);
        // The body is checked only after a successful reply, so the request was complete and was
        // accepted.
        QVERIFY(outcome.reply);

        const auto raw = onlyChatRequest().body;
        QJsonParseError parseError{};
        const auto body = QJsonDocument::fromJson(raw, &parseError).object();
        QCOMPARE(parseError.error, QJsonParseError::NoError);
        // QJsonObject lists its keys sorted, so this checks for exactly these five members and no
        // others.
        QCOMPARE(body.keys(), (QStringList{"max_tokens", "messages", "model", "stream", "system"}));
        QCOMPARE(body["model"].toString(), QStringLiteral("claude-sonnet-4-6"));
        QCOMPARE(body["max_tokens"].toInteger(), 1024);
        QCOMPARE(body["stream"].toBool(false), true);
        QCOMPARE(body["system"].toString(), system);

        const auto messages = body["messages"].toArray();
        // One user and one assistant message per history entry, then the new question. Two
        // exchanges give 2 * 2 + 1 = 5 messages.
        QCOMPARE(messages.size(), history.size() * 2 + 1);
        for (qsizetype i = 0; i < history.size(); ++i) {
            QCOMPARE(messages[2 * i].toObject(),
                     (QJsonObject{{"role", "user"}, {"content", history[i].userTranscript}}));
            QCOMPARE(messages[2 * i + 1].toObject(),
                     (QJsonObject{{"role", "assistant"}, {"content", history[i].assistantResponse}}));
        }
        const auto last = messages.last().toObject();
        QCOMPARE(last["role"].toString(), QStringLiteral("user"));
        const auto blocks = last["content"].toArray();
        // Each image adds an image block followed by its label as a text block, and the prompt
        // comes last. Two images give 2 * 2 + 1 = 5 blocks.
        QCOMPARE(blocks.size(), images.size() * 2 + 1);
        for (qsizetype i = 0; i < images.size(); ++i) {
            const auto image = blocks[2 * i].toObject();
            QCOMPARE(image["type"].toString(), QStringLiteral("image"));
            const auto source = image["source"].toObject();
            QCOMPARE(source.keys(), (QStringList{"data", "media_type", "type"}));
            QCOMPARE(source["type"].toString(), QStringLiteral("base64"));
            // The media type comes from the image bytes themselves, through the same function
            // tested in mediaTypeIsPngOnlyForThePngSignature.
            QCOMPARE(source["media_type"].toString().toUtf8(), ClaudeAPI::imageMediaType(images[i].data));
            QCOMPARE(source["data"].toString().toLatin1(), images[i].data.toBase64());
            QCOMPARE(blocks[2 * i + 1].toObject(),
                     (QJsonObject{{"type", "text"}, {"text", images[i].label}}));
        }
        QCOMPARE(blocks.last().toObject(), (QJsonObject{{"type", "text"}, {"text", prompt}}));

        // Exactly one network log line per request, giving the size of the raw body sent in units
        // of 1048576 bytes with one decimal, and the image count.
        QCOMPARE(log.linesStartingWith(QStringLiteral("🌐")),
                 QStringList{QStringLiteral("🌐 Claude streaming request: %1MB, %2 image(s)")
                                 .arg(QString::asprintf("%.1f", raw.size() / 1048576.0))
                                 .arg(images.size())});
    }

    void logLineGivesTheBodySizeInMebibytesWithOneDecimal() {
        m_backend->route("POST", QStringLiteral("/chat"), FakeResponse::chatStream({QStringLiteral("ok")}));
        LogCapture log;
        Outcome outcome;
        // 1.2 MB of image bytes become 1.6 MB of Base64: 1.53 MiB.
        auto asking = ask(*m_api, &outcome, {{QByteArray(1'200'000, 'x'), QStringLiteral("big")}});
        QTRY_VERIFY(outcome.finished);
        // Only the first decimal is kept, so 1.53 prints as 1.5 rather than being rounded to a
        // whole number.
        QVERIFY(log.contains(QStringLiteral("🌐 Claude streaming request: 1.5MB, 1 image(s)")));
    }

    void mediaTypeIsPngOnlyForThePngSignature_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("mediaType");
        QTest::newRow("png") << kPng << QByteArray("image/png");
        // Four matching bytes are enough. The "three signature bytes" row shows that three are
        // not.
        QTest::newRow("exactly the signature") << QByteArray::fromHex("89504e47") << QByteArray("image/png");
        QTest::newRow("jpeg") << kJpeg << QByteArray("image/jpeg");
        QTest::newRow("gif") << QByteArray("GIF89a....") << QByteArray("image/jpeg");
        QTest::newRow("three signature bytes") << QByteArray::fromHex("89504e") << QByteArray("image/jpeg");
        // Empty data falls back to image/jpeg, like any data that does not start with the PNG
        // bytes.
        QTest::newRow("empty") << QByteArray() << QByteArray("image/jpeg");
    }

    void mediaTypeIsPngOnlyForThePngSignature() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, mediaType);
        QCOMPARE(ClaudeAPI::imageMediaType(bytes), mediaType);
    }

    void streamedReplyGathersOnlyTextDeltas_data() {
        QTest::addColumn<FakeResponse>("response");
        QTest::addColumn<QString>("text");

        QTest::newRow("deltas then [DONE]")
            << FakeResponse::chatStream(
                   {QStringLiteral("Hello"), QStringLiteral(", "), QStringLiteral("world ")}, 5)
            << QStringLiteral("Hello, world ");
        // Event lines, comment lines, pings, blank lines and CRLF endings must all be skipped,
        // leaving only the two text deltas.
        QTest::newRow("event lines, blank lines, pings, CRLF")
            << FakeResponse(200)
                   .send("event: message_start\r\n\r\n: comment\r\n")
                   .send(sse::ping() + sse::textDelta(QStringLiteral("a")).replace("\n", "\r\n"))
                   .send("\n\n\n" + sse::textDelta(QStringLiteral("b")) + sse::done())
            << QStringLiteral("ab");
        // A payload that is invalid JSON, or valid JSON that is not an object, is skipped without
        // failing the stream.
        QTest::newRow("payload that is not JSON is skipped")
            << FakeResponse(200)
                   .send("data: {not json\n" + dataLine("[1,2]") + dataLine("\"text\""))
                   .send(sse::textDelta(QStringLiteral("kept")) + sse::done())
            << QStringLiteral("kept");
        // Only a content_block_delta whose delta is an object of type text_delta with a string
        // text counts. A number text, a string delta or another event type is ignored, and so is a
        // data line without a space after the colon.
        QTest::newRow("other deltas and events are ignored")
            << FakeResponse(200).send(
                   dataLine(
                       R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"x"}})") +
                   dataLine(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":5}})") +
                   dataLine(R"({"type":"content_block_delta","delta":"text_delta"})") +
                   dataLine(R"({"type":"message_delta","delta":{"type":"text_delta","text":"no"}})") +
                   sse::textDelta(QStringLiteral("yes")) + "data:" +
                   R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"nospace"}})"
                   "\n" +
                   sse::done())
            << QStringLiteral("yes");
        // Without [DONE], a stream that closes normally still yields the text gathered so far as a
        // complete reply.
        QTest::newRow("stream ending without [DONE] returns the text so far")
            << FakeResponse::chatStream({QStringLiteral("partial "), QStringLiteral("reply")}, 0, false)
            << QStringLiteral("partial reply");
        // The final data line is sent without its line break, and it still counts once the
        // connection ends.
        QTest::newRow("last line without a line break")
            << FakeResponse(200).send(sse::textDelta(QStringLiteral("one ")).chopped(2))
            << QStringLiteral("one ");
        QTest::newRow("nothing after [DONE] counts")
            << FakeResponse(200).send(sse::textDelta(QStringLiteral("before")) + sse::done() +
                                      sse::textDelta(QStringLiteral("after")))
            << QStringLiteral("before");
        // An error event after some text ends the reply with "…" appended, and everything after it
        // is never read.
        QTest::newRow("an error event after text ends the reply, cut")
            << FakeResponse(200)
                   .send(sse::textDelta(QStringLiteral("cut ")))
                   .send(sse::error(QStringLiteral("overloaded_error"), QStringLiteral("Overloaded")))
                   .send(sse::textDelta(QStringLiteral("never read")) + sse::done())
            << QStringLiteral("cut …");

        const QByteArray whole =
            sse::textDelta(QStringLiteral("split ")) + sse::textDelta(QStringLiteral("line"));
        // The split falls four characters into the second "text_delta", inside a JSON string, and
        // later "data" itself is split. The pauses make the pieces arrive as separate reads, so
        // lines must be buffered across reads.
        const auto middleOfSecondData = whole.lastIndexOf("text_delta") + 4;
        QTest::newRow("piece boundary inside a line") << FakeResponse(200)
                                                             .send(whole.left(middleOfSecondData))
                                                             .pause(30)
                                                             .send(whole.mid(middleOfSecondData))
                                                             .pause(30)
                                                             .send("da")
                                                             .pause(30)
                                                             .send("ta: [DONE]\n")
                                                      << QStringLiteral("split line");
        // Any status from 200 to 299 counts as success, while the "300" row in
        // refusedOrBrokenRequestsFail is an error.
        QTest::newRow("status 299 is success")
            << FakeResponse(299).send(sse::textDelta(QStringLiteral("fine"))) << QStringLiteral("fine");
    }

    void streamedReplyGathersOnlyTextDeltas() {
        QFETCH(FakeResponse, response);
        QFETCH(QString, text);
        m_backend->route("POST", QStringLiteral("/chat"), response);
        Outcome outcome;
        auto asking = ask(*m_api, &outcome);
        QTRY_VERIFY(outcome.finished);
        // The error text is printed on failure, so a broken row shows why it failed.
        QVERIFY2(!outcome.error,
                 qPrintable(outcome.error ? outcome.error->localizedDescription() : QString()));
        QVERIFY(outcome.reply);
        QCOMPARE(outcome.reply->text, text);
        // The reply also carries how long the call took, which can never be negative.
        QVERIFY(outcome.reply->elapsedSeconds >= 0);
    }

    void refusedOrBrokenRequestsFail_data() {
        QTest::addColumn<FakeResponse>("response");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");

        // The error message joins the non-empty body lines with "\n": the CRLF endings, the blank
        // line and the trailing break all disappear.
        QTest::newRow("401 with its body lines")
            << FakeResponse::text(401, "{\"error\":\"invalid token\"}\r\n\r\nsecond line\n") << "ClaudeAPI"
            << 401 << QStringLiteral("API Error (401): {\"error\":\"invalid token\"}\nsecond line");
        QTest::newRow("300") << FakeResponse::text(300, "moved") << "ClaudeAPI" << 300
                             << QStringLiteral("API Error (300): moved");
        // An empty body still gives the "API Error (status): " prefix, trailing space included.
        QTest::newRow("500 with an empty body")
            << FakeResponse(500) << "ClaudeAPI" << 500 << QStringLiteral("API Error (500): ");
        // Transport failures keep the QNetworkReply domain with the error enum negated as the
        // code. A null description skips the text comparison.
        QTest::newRow("connection dropped before the answer")
            << FakeResponse(200).drop() << "QNetworkReply" << -int(QNetworkReply::RemoteHostClosedError)
            << QString();
        // The text gathered before the cut is not taken for a whole reply.
        QTest::newRow("connection cut between two chunks of the stream")
            << FakeResponse(200).send(sse::textDelta(QStringLiteral("half "))).pause(20).drop()
            << "QNetworkReply" << -int(QNetworkReply::RemoteHostClosedError)
            << QStringLiteral("Connection closed before the response was complete");
        // An error event before any text fails the whole call with code -2, unlike the "cut" row
        // of streamedReplyGathersOnlyTextDeltas.
        QTest::newRow("an error event before any text")
            << FakeResponse(200).send(sse::messageStart() + sse::error(QStringLiteral("overloaded_error"),
                                                                       QStringLiteral("Overloaded")))
            << "ClaudeAPI" << -2 << QStringLiteral("Stream error: overloaded_error: Overloaded");
    }

    void refusedOrBrokenRequestsFail() {
        QFETCH(FakeResponse, response);
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(QString, description);
        m_backend->route("POST", QStringLiteral("/chat"), response);
        Outcome outcome;
        auto asking = ask(*m_api, &outcome);
        QTRY_VERIFY(outcome.finished);
        QVERIFY(!outcome.reply);
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->domain(), domain);
        QCOMPARE(outcome.error->code(), code);
        // Rows pass a null QString when the exact wording does not matter.
        if (!description.isNull()) {
            QCOMPARE(outcome.error->localizedDescription(), description);
        }
    }

    // A 10 MB refusal in short lines keeps the start of its joined lines, cut before the
    // character that would cross the limit.
    void aHugeRefusalKeepsOnlyTheStartOfItsBody() {
        // Eleven bytes a line once joined: byte 4096 falls inside the "€" of line 373.
        const QByteArray line = QStringLiteral("aé€😀").toUtf8();
        // Each raw line is 10 UTF-8 bytes plus CRLF, 12 in all. The loop can overshoot 10 MiB by
        // at most 11 bytes, so reserving 12 extra avoids any reallocation.
        QByteArray body;
        body.reserve(10 * 1024 * 1024 + 12);
        while (body.size() < 10 * 1024 * 1024) {
            body += line + "\r\n";
        }
        m_backend->route("POST", QStringLiteral("/chat"), FakeResponse::text(500, body));
        Outcome outcome;
        auto asking = ask(*m_api, &outcome);
        // A longer timeout, since 10 MiB have to be served locally before the call can fail.
        QTRY_VERIFY_WITH_TIMEOUT(outcome.finished, 60000);
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->code(), 500);
        // 372 whole lines take 372 * 11 = 4092 bytes. "a" and "é" bring that to 4095, the
        // three-byte "€" would end past 4096, so it is dropped and "…" is added.
        QCOMPARE(outcome.error->localizedDescription(), QStringLiteral("API Error (500): ") +
                                                            QStringLiteral("aé€😀\n").repeated(372) +
                                                            QStringLiteral("aé…"));
    }

    // A refusal that never ends is read only as far as its message keeps: the call fails at
    // once and the rest is never fetched.
    void aRefusalIsReadOnlyAsFarAsItsMessageKeeps() {
        // stall keeps the response open with no end. The body is 2048 * 8 = 16384 bytes, four
        // times what the message keeps.
        m_backend->route("POST", QStringLiteral("/chat"),
                         FakeResponse(500).send(QByteArray("refused\n").repeated(2048)).stall());
        Outcome outcome;
        auto asking = ask(*m_api, &outcome);
        QTRY_VERIFY(outcome.finished);
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->code(), 500);
        // 512 lines of 8 bytes fill exactly 4096 bytes. The trailing "\n" of the last kept line
        // stays because more text followed, and "…" marks the cut.
        QCOMPARE(outcome.error->localizedDescription(),
                 QStringLiteral("API Error (500): ") + QStringLiteral("refused\n").repeated(512) + QStringLiteral("…"));
        // The server sees its unfinished response abandoned, which shows that the client closed
        // the connection instead of reading on.
        QTRY_COMPARE(m_backend->abandonedResponseCount(), 1);
    }

    // A reply past the bound (a faulty or hostile proxy: real replies are a few kilobytes)
    // comes back cut, at once, without waiting for the rest of the stream, and is logged once.
    void aReplyPastTheBoundEndsTheReadingAndIsLoggedOnce() {
        LogCapture log;
        const QString word = QStringLiteral("mañana 🙂 ");
        FakeResponse response(200);
        response.send(sse::messageStart() + sse::contentBlockStart());
        QString sent;
        // Sends three times the bound in deltas of 64 copies of a word that mixes one-, two- and
        // four-byte UTF-8 characters, so the cut can land inside a character.
        while (sent.toUtf8().size() < 3 * ClaudeStreamReader::kMaxTextBytes) {
            const QString delta = word.repeated(64);
            response.send(sse::textDelta(delta));
            sent += delta;
        }
        m_backend->route("POST", QStringLiteral("/chat"), response.stall());
        Outcome outcome;
        auto asking = ask(*m_api, &outcome);
        QTRY_VERIFY(outcome.finished);
        QVERIFY2(outcome.reply, qPrintable(outcome.error ? outcome.error->localizedDescription() : QString()));
        const QString& text = outcome.reply->text;
        // The kept text must be an exact prefix of what was sent, no longer than the bound in
        // UTF-8 bytes, so the cut falls on a character boundary before the "…".
        QVERIFY(text.endsWith(QChar(u'…')));
        QVERIFY(sent.startsWith(text.chopped(1)));
        QVERIFY(text.chopped(1).toUtf8().size() <= ClaudeStreamReader::kMaxTextBytes);
        QTRY_COMPARE(m_backend->abandonedResponseCount(), 1);
        // A single warning line for the whole reply, even though the deltas beyond the bound kept
        // arriving.
        QCOMPARE(log.linesStartingWith(QStringLiteral("⚠️")),
                 QStringList{QStringLiteral("⚠️ Claude streaming reply longer than 32 KB: kept the first 32 KB")});
    }

    void cancellingMidStreamAbortsTheRequestAtOnce() {
        m_backend->route(
            "POST", QStringLiteral("/chat"),
            FakeResponse(200).send(sse::messageStart() + sse::textDelta(QStringLiteral("x"))).stall());
        Outcome outcome;
        auto task = ask(*m_api, &outcome);
        // Waits until the server has recorded the request, so the cancel happens while the stream
        // is open and not before the request is sent.
        QTRY_COMPARE(m_backend->requests("POST", QStringLiteral("/chat")).size(), 1);
        task.cancel();
        // cancel does not finish the coroutine synchronously. One event-loop pass is enough for
        // the CancellationError to reach ask.
        QVERIFY(!outcome.finished);
        QCoreApplication::processEvents();
        QVERIFY(outcome.finished);
        QVERIFY(outcome.cancelled);
        QTRY_COMPARE(m_backend->abandonedResponseCount(), 1);
    }

    // Destroying ClaudeAPI while a call is streaming ends that call with a PlatformError rather
    // than leaving it pending or reporting it as cancelled.
    void aCallOutlivingItsClientEndsWithAnError() {
        m_backend->route("POST", QStringLiteral("/chat"),
                         FakeResponse(200).send(sse::textDelta(QStringLiteral("x"))).stall());
        Outcome outcome;
        auto asking = ask(*m_api, &outcome);
        QTRY_COMPARE(m_backend->requests("POST", QStringLiteral("/chat")).size(), 1);
        m_api.reset();
        QTRY_VERIFY(outcome.finished);
        QVERIFY(!outcome.reply);
        QVERIFY(outcome.error);
    }

    void idleStreamTimesOutAfter120Seconds() {
        // Time moves only through advance, so the 120-second idle limit is checked without real
        // waiting.
        ScopedVirtualClock time;
        m_backend->route("POST", QStringLiteral("/chat"),
                         FakeResponse(200).send(sse::textDelta(QStringLiteral("x"))).stall());
        Outcome outcome;
        auto asking = ask(*m_api, &outcome);
        QTRY_COMPARE(m_backend->requests("POST", QStringLiteral("/chat")).size(), 1);
        // The answer so far was written as the request came in: the client reads it now, on
        // the clock's time zero, not once the clock has moved.
        for (int pass = 0;
             pass < 10 && QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
             ++pass) {
        }
        // At 119 seconds of silence the call must still be pending. One more second reaches 120
        // and times it out.
        time.advance(119);
        QCoreApplication::processEvents();
        QVERIFY(!outcome.finished);
        time.advance(1);
        QTRY_VERIFY(outcome.finished);
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->localizedDescription(), QStringLiteral("The request timed out."));
        // The timed-out request is also abandoned on the server side.
        QTRY_COMPARE(m_backend->abandonedResponseCount(), 1);
    }

    // Three questions, image included, must reuse one kept-alive connection, as the identical
    // connection numbers show.
    void questionsGoOverOneKeptConnection() {
        m_backend->route("POST", QStringLiteral("/chat"), FakeResponse::chatStream({QStringLiteral("ok")}));
        for (int i = 0; i < 3; ++i) {
            Outcome outcome;
            auto asking = ask(*m_api, &outcome, {{kJpeg, QStringLiteral("screen")}});
            QTRY_VERIFY(outcome.finished);
            QVERIFY(outcome.reply);
        }
        const auto requests = m_backend->requests("POST", QStringLiteral("/chat"));
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests[1].connectionNumber, requests[0].connectionNumber);
        QCOMPARE(requests[2].connectionNumber, requests[0].connectionNumber);
    }

    // The proxy may close a kept connection after reading the next question, unanswered: the
    // question goes once more, on a new connection, which the next question keeps using.
    void aQuestionTheProxyReadAndClosedUnansweredGoesOnceMoreOnANewConnection() {
        m_backend->route("POST", QStringLiteral("/chat"), FakeResponse::chatStream({QStringLiteral("ok")}));
        Outcome first;
        auto asking = ask(*m_api, &first);
        QTRY_VERIFY(first.finished);
        // enqueue puts one dropped response in front of the route, so only the second question
        // meets the close.
        m_backend->enqueue("POST", QStringLiteral("/chat"), FakeResponse(200).drop());
        Outcome second;
        auto askingAgain = ask(*m_api, &second);
        QTRY_VERIFY(second.finished);
        QVERIFY(!second.error);
        QVERIFY(second.reply);
        QCOMPARE(second.reply->text, QStringLiteral("ok"));
        Outcome third;
        auto askingOnceMore = ask(*m_api, &third);
        QTRY_VERIFY(third.finished);
        QVERIFY(third.reply);
        QCOMPARE(third.reply->text, QStringLiteral("ok"));
        const auto requests = m_backend->requests("POST", QStringLiteral("/chat"));
        // Three questions make four requests: the second question is sent twice.
        QCOMPARE(requests.size(), 4);
        QCOMPARE(requests[1].connectionNumber, requests[0].connectionNumber);
        // The retry goes on a new connection with the identical body, and the third question stays
        // on that new connection.
        QVERIFY(requests[2].connectionNumber != requests[1].connectionNumber);
        QCOMPARE(requests[2].body, requests[1].body);
        QCOMPARE(requests[3].connectionNumber, requests[2].connectionNumber);
    }

    void cookiesAreNeitherKeptNorSent() {
        m_backend->route(
            "POST", QStringLiteral("/chat"),
            FakeResponse::chatStream({QStringLiteral("ok")}).header("Set-Cookie", "session=abc; Path=/"));
        for (int i = 0; i < 2; ++i) {
            Outcome outcome;
            auto asking = ask(*m_api, &outcome);
            QTRY_VERIFY(outcome.finished);
        }
        const auto requests = m_backend->requests("POST", QStringLiteral("/chat"));
        QCOMPARE(requests.size(), 2);
        QVERIFY(!requests[1].hasHeader("Cookie"));
    }

    void aRedirectToAnotherServerIsNotFollowedWithTheToken() {
        FakeBackend elsewhere;
        QVERIFY(elsewhere.listen());
        elsewhere.route("POST", QStringLiteral("/chat"),
                        FakeResponse::chatStream({QStringLiteral("stolen")}));
        // The redirect points at a second local server. The client must not follow it, so the
        // token never reaches that server and the call fails with the redirect status as its code.
        m_backend->route("POST", QStringLiteral("/chat"),
                         FakeResponse(307).header("Location", (elsewhere.baseURL() + "/chat").toUtf8()));
        m_api->setAuthToken(QStringLiteral("id.token.value"));
        Outcome outcome;
        auto asking = ask(*m_api, &outcome);
        QTRY_VERIFY(outcome.finished);
        QVERIFY(elsewhere.requests().isEmpty());
        QVERIFY(!outcome.reply);
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->code(), 307);
    }

    // Offline, the request waits for the network within the bound on the whole exchange.
    void waitsForConnectivityWithinTheWholeBound_data() {
        QTest::addColumn<double>("onlineAfter"); // negative: never
        QTest::newRow("back after 299 s") << 299.0;
        QTest::newRow("never back") << -1.0;
    }
    // The whole exchange has a 300-second bound. Coming back at 299 seconds still succeeds, and
    // staying offline fails at exactly 300.
    void waitsForConnectivityWithinTheWholeBound() {
        QFETCH(double, onlineAfter);
        ScopedVirtualClock time;
        SwitchableReachability network;
        network.setOffline(true);
        m_backend->route("POST", QStringLiteral("/chat"), FakeResponse::chatStream({QStringLiteral("ok")}));
        Outcome outcome;
        auto asking = ask(*m_api, &outcome);
        // For "never back", 299.9 seconds pass and the call must still be waiting. The 0.1 added
        // later then crosses the bound.
        time.advance(onlineAfter < 0 ? 299.9 : onlineAfter);
        QVERIFY(!outcome.finished);
        if (onlineAfter >= 0) {
            network.setOffline(false);
            QTRY_VERIFY(outcome.finished);
            QVERIFY(outcome.reply);
            QCOMPARE(outcome.reply->text, QStringLiteral("ok"));
            return;
        }
        time.advance(0.1);
        // No QTRY here: advancing the virtual clock alone must end the call.
        QVERIFY(outcome.finished);
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->localizedDescription(), QStringLiteral("The request timed out."));
        // While offline the request was never sent, so the server recorded nothing.
        QVERIFY(m_backend->requests("POST", QStringLiteral("/chat")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(ClaudeAPITests)
#include "ClaudeAPITests.moc"
