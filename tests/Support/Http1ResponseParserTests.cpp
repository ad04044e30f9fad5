// The response reader, fed each response whole and then one byte at a time: both must read
// the same status, fields and body, and leave the same bytes for the next response.

#include "Support/Http1ResponseParser.h"

#include <QTest>

using namespace mirelo;

namespace {

// Open means neither complete nor failed once every byte, and the connection's end when asked, has
// been given.
enum class End { Complete, Failed, Open };

struct Expected {
    End end = End::Complete;
    QString failure{};
    // The rest is compared only when the parse did not fail.
    int status = 0;
    QByteArray reason{};
    QByteArray headers{}; // "Name: value" lines joined by '\n'
    QByteArray body{};
    bool keeps = false;  // keepsConnection() at the end (compared always)
    qsizetype used = -1; // bytes taken; -1: all of them
    // The connection ends after the bytes, with the response still open until then.
    bool closed = false;
    bool answersHead = false;
};

// What parse reads back from the parser. parse returns a default Outcome (Open, nothing used)
// after a warning when the parser breaks its contract; no row expects Open, so that always fails
// the end check.
struct Outcome {
    End end = End::Open;
    QString failure{};
    int status = 0;
    QByteArray reason{};
    QByteArray headers{};
    QByteArray body{};
    bool keeps = false;
    qsizetype used = 0;
    // Compared with whether any bytes were given, in both modes.
    bool started = false;
};

// Feeds `raw` in pieces of `piece` bytes (0: whole), then ends the connection when asked.
Outcome parse(const QByteArray& raw, qsizetype piece, const Expected& expected) {
    // answersHead tells the parser the request was HEAD, which the HEAD row uses to expect no body
    // despite its length.
    Http1ResponseParser parser(expected.answersHead);
    Outcome outcome;
    // piece 0 feeds everything at once; max keeps the step at least 1 for an empty text. For
    // example, a 40-byte text gives one feed of 40 with piece 0 and forty feeds of 1 with piece 1.
    const qsizetype step = piece == 0 ? std::max<qsizetype>(raw.size(), 1) : piece;
    for (qsizetype at = 0; at < raw.size(); at += step) {
        // The last piece is cut to what is left, e.g. 7 bytes in steps of 3 gives 3, 3 and 1.
        const QByteArrayView bytes = QByteArrayView(raw).sliced(at, std::min(step, raw.size() - at));
        // Body bytes are appended to outcome.body; the return is the number of bytes the parser
        // took from this piece.
        const qsizetype used = parser.feed(bytes, outcome.body);
        // Taking fewer bytes than given is allowed only once the response has completed or failed,
        // since the rest belongs to the next response. In the byte-by-byte run every feed after
        // completion must then take 0, so both modes sum to the same used count.
        if (used < bytes.size() && !parser.isComplete() && !parser.hasFailed()) {
            qWarning("stopped short of the bytes given with the response still open");
            return {};
        }
        outcome.used += used;
    }
    // With closed set, the response must still be open after all bytes, and
    // finishAtEndOfConnection's return must agree with isComplete afterwards.
    if (expected.closed) {
        if (parser.isComplete() || parser.hasFailed()) {
            qWarning("the response ended before the connection did");
            return {};
        }
        if (parser.finishAtEndOfConnection() != parser.isComplete()) {
            qWarning("finishAtEndOfConnection's answer is not the parse's state");
            return {};
        }
    }
    outcome.end = parser.isComplete() ? End::Complete : parser.hasFailed() ? End::Failed : End::Open;
    outcome.failure = parser.failure();
    outcome.status = parser.statusCode();
    outcome.reason = parser.reasonPhrase();
    QByteArrayList lines;
    // Rebuilt as "Name: value" lines joined by '\n', the form Expected.headers is written in.
    for (const auto& [name, value] : parser.headers()) {
        lines.append(name + ": " + value);
    }
    outcome.headers = lines.join('\n');
    outcome.keeps = parser.keepsConnection();
    outcome.started = parser.hasStarted();
    // A completed parse must always report its header fields.
    if (parser.isComplete() && !parser.hasHeaders()) {
        qWarning("complete without its header fields");
        return {};
    }
    return outcome;
}

QByteArray repeated(char c, qsizetype count) {
    return QByteArray(count, c);
}

// A response with no body whose header section, status line to blank line, is `size` bytes.
QByteArray headerSectionOf(qsizetype size) {
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    qsizetype left = size - head.size() - 2;
    while (left > 0) {
        qsizetype line = std::min<qsizetype>(left, 8000);
        if (left - line > 0 && left - line < 16) {
            line = left - 16;
        }
        head += "X-Fill: " + repeated('f', line - 2 - 8) + "\r\n";
        left -= line;
    }
    return head + "\r\n";
}

// The header field lines of a response text, as the parser lists them.
QByteArray fieldsOf(const QByteArray& raw) {
    // Takes the bytes from after the status line up to the blank line and turns CRLF into '\n'.
    // For example, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" gives "A: b".
    const qsizetype start = raw.indexOf("\r\n") + 2;
    return raw.sliced(start, raw.indexOf("\r\n\r\n") - start).replace("\r\n", "\n");
}

} // namespace

// Lets Expected be a QTest data column.
Q_DECLARE_METATYPE(Expected)

class Http1ResponseParserTests : public QObject {
    Q_OBJECT

private slots:
    void readsAResponseTheSameWholeOrByteByByte_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<Expected>("expected");
        // Appended to rows that must stop at their own end; those rows set used to the first
        // response's size so these bytes stay unread.
        const QByteArray next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
        const auto failed = [](const char* why) {
            // Only end and failure are set; keeps stays false, and keeps is compared even for
            // failed rows.
            return Expected{.end = End::Failed, .failure = QString::fromLatin1(why)};
        };

        // A value without a space after the colon and with trailing spaces must be listed as
        // "Content-Type: text/plain".
        QByteArray raw = "HTTP/1.1 200 OK\r\nContent-Type:text/plain  \r\nContent-Length: 5\r\n\r\nhello";
        QTest::newRow("content length, the next response left")
            << raw + next
            << Expected{.status = 200,
                        .reason = "OK",
                        .headers = "Content-Type: text/plain\nContent-Length: 5",
                        .body = "hello",
                        .keeps = true,
                        .used = raw.size()};
        raw = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        QTest::newRow("empty body by length") << raw + next
                                              << Expected{.status = 200,
                                                          .reason = "OK",
                                                          .headers = "Content-Length: 0",
                                                          .keeps = true,
                                                          .used = raw.size()};
        // A repeated equal length in one field is accepted; used is left at -1, so every byte must
        // be taken.
        QTest::newRow("no reason phrase, a repeated equal length")
            << QByteArray("HTTP/1.1 200\r\nContent-Length: 2, 2\r\n\r\nok")
            << Expected{.status = 200, .headers = "Content-Length: 2, 2", .body = "ok", .keeps = true};
        // Empty lines before the status line are skipped, and a bare line feed ends a line as CRLF
        // does.
        QTest::newRow("blank lines ahead, bare line feeds")
            << QByteArray("\r\n\nHTTP/1.1 201 Created\nContent-Length: 2\n\nok")
            << Expected{.status = 201,
                        .reason = "Created",
                        .headers = "Content-Length: 2",
                        .body = "ok",
                        .keeps = true};
        // Sizes are hex: 5 reads "hello" and A reads the 10 bytes ", world!!!". Everything after
        // ';' is ignored, and the trailer fields do not appear among the headers.
        raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5;name=value\r\nhello\r\nA ; x=\"y\"\r\n, world!!!\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n";
        QTest::newRow("chunked with extensions and trailers")
            << raw + next
            << Expected{.status = 200,
                        .reason = "OK",
                        .headers = "Transfer-Encoding: chunked",
                        .body = "hello, world!!!",
                        .keeps = true,
                        .used = raw.size()};
        // With chunked present the length of 100 is not used, and this combination leaves keeps
        // false.
        QTest::newRow("chunked, a length beside it ignored and the connection not kept")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "2\r\nok\r\n0\r\n\r\n")
            << Expected{.status = 200,
                        .reason = "OK",
                        .headers = "Content-Length: 100\nTransfer-Encoding: chunked",
                        .body = "ok"};
        // Neither a length nor chunked: the body runs to the connection's end, blank lines
        // included, and the connection is not kept.
        QTest::newRow("until the connection ends")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it\r\n\r\nand more")
            << Expected{.status = 200,
                        .reason = "OK",
                        .headers = "Content-Type: text/plain",
                        .body = "all of it\r\n\r\nand more",
                        .closed = true};
        // chunked is not the last coding, so the bytes are not de-chunked and are read until the
        // connection ends.
        QTest::newRow("until the connection ends, a coding other than chunked last")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nzipped")
            << Expected{.status = 200,
                        .reason = "OK",
                        .headers = "Transfer-Encoding: chunked, gzip",
                        .body = "zipped",
                        .closed = true};
        // The answer to HEAD has no body whatever its length says, so the next response's bytes
        // stay unread.
        raw = "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n";
        QTest::newRow("HEAD has no body") << raw + next
                                          << Expected{.status = 200,
                                                      .reason = "OK",
                                                      .headers = "Content-Length: 1234",
                                                      .keeps = true,
                                                      .used = raw.size(),
                                                      .answersHead = true};
        raw = "HTTP/1.1 204 No Content\r\n\r\n";
        QTest::newRow("204 has no body")
            << raw + next
            << Expected{.status = 204, .reason = "No Content", .keeps = true, .used = raw.size()};
        // A 304 takes no body even with a length of 10.
        raw = "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n";
        QTest::newRow("304 has no body") << raw + next
                                         << Expected{.status = 304,
                                                     .reason = "Not Modified",
                                                     .headers = "Content-Length: 10",
                                                     .keeps = true,
                                                     .used = raw.size()};
        // The 1xx responses before the 200 are passed over, and the Link field of the 103 must not
        // show up in the final fields.
        QTest::newRow("interim responses skipped, their fields forgotten")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                          "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            << Expected{.status = 200,
                        .reason = "OK",
                        .headers = "Content-Length: 2",
                        .body = "ok",
                        .keeps = true};
        // 199 is treated as the final response and its body is read.
        QTest::newRow("199 is the response") << QByteArray("HTTP/1.1 199 Odd\r\nContent-Length: 2\r\n\r\nok")
                                             << Expected{.status = 199,
                                                         .reason = "Odd",
                                                         .headers = "Content-Length: 2",
                                                         .body = "ok",
                                                         .keeps = true};
        // Unlike the other 1xx codes, 101 makes the parse fail.
        QTest::newRow("101 fails") << QByteArray(
                                          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n")
                                   << failed("Unexpected protocol switch");
        // HTTP/1.0 without a keep-alive token does not keep the connection.
        QTest::newRow("HTTP/1.0 closes")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")
            << Expected{.status = 200, .reason = "OK", .headers = "Content-Length: 2", .body = "ok"};
        QTest::newRow("HTTP/1.0 with keep-alive stays")
            << QByteArray("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok")
            << Expected{.status = 200,
                        .reason = "OK",
                        .headers = "Connection: Keep-Alive\nContent-Length: 2",
                        .body = "ok",
                        .keeps = true};
        // The close token is found among others and regardless of case.
        QTest::newRow("Connection: close among other tokens")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: foo, Close\r\nContent-Length: 2\r\n\r\nok")
            << Expected{.status = 200,
                        .reason = "OK",
                        .headers = "Connection: foo, Close\nContent-Length: 2",
                        .body = "ok"};

        QTest::newRow("conflicting lengths")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!")
            << failed("Malformed content length");
        QTest::newRow("signed length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello")
                                       << failed("Malformed content length");
        QTest::newRow("length beyond 64 bits")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n")
            << failed("Malformed content length");
        // Each status line is followed by a valid length, so only the line itself can cause the
        // failure.
        for (const char* line : {"HTTP/2 200 OK", "HTTP/1.1 20 OK", "HTTP/1.1 200OK", "ICY 200 OK",
                                 "HTTP/1.1 099 Low", "SSH-2.0-OpenSSH_9.2"}) {
            QTest::addRow("status line \"%s\"", line) << QByteArray(line) + "\r\nContent-Length: 0\r\n\r\n"
                                                      << failed("Malformed status line");
        }
        for (const char* line : {"NoColon", ": empty name", "Bad Name: x", " folded: x", "Name\t: x"}) {
            QTest::addRow("header line \"%s\"", line)
                << "HTTP/1.1 200 OK\r\n" + QByteArray(line) + "\r\nContent-Length: 0\r\n\r\n"
                << failed("Malformed header line");
        }
        // Each size string stands in front of a valid "hello" chunk and the final chunk, so only
        // the size line can cause the failure.
        for (const char* size : {"zz", "", "-5", "0x5", "1000000000000000"}) {
            QTest::addRow("chunk size \"%s\"", size)
                << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray(size) +
                       "\r\nhello\r\n0\r\n\r\n"
                << failed("Malformed chunk size");
        }
        QTest::newRow("no line end after chunk data")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n")
            << failed("Malformed chunk end");

        // atLimit is exactly maxLineBytes long: the 8 bytes of "X-Long: " plus limit - 8 values;
        // one more 'v' puts it over.
        const qsizetype limit = Http1ResponseParser::maxLineBytes;
        const QByteArray atLimit = "X-Long: " + repeated('v', limit - 8);
        QTest::newRow("header line at the limit")
            << "HTTP/1.1 200 OK\r\n" + atLimit + "\r\nContent-Length: 0\r\n\r\n"
            << Expected{
                   .status = 200, .reason = "OK", .headers = atLimit + "\nContent-Length: 0", .keeps = true};
        QTest::newRow("header line over the limit")
            << "HTTP/1.1 200 OK\r\n" + atLimit + "v\r\nContent-Length: 0\r\n\r\n"
            << failed("Response line too long");
        // No line end ever arrives, so the parser must fail once the line passes the limit rather
        // than waiting for one.
        QTest::newRow("status line over the limit, no line end yet")
            << "HTTP/1.1 200 " + repeated('r', limit) << failed("Response line too long");
        QTest::newRow("chunk line over the limit")
            << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + repeated('e', limit) +
                   "\r\nhello\r\n"
            << failed("Response line too long");
        // Exactly maxHeaderBytes from the status line to the blank line, with the expected fields
        // taken from the text itself.
        raw = headerSectionOf(Http1ResponseParser::maxHeaderBytes);
        QTest::newRow("header section at the limit") << raw + next
                                                     << Expected{.status = 200,
                                                                 .reason = "OK",
                                                                 .headers = fieldsOf(raw),
                                                                 .keeps = true,
                                                                 .used = raw.size()};
        QTest::newRow("header section over the limit")
            << headerSectionOf(Http1ResponseParser::maxHeaderBytes + 1) << failed("Header section too large");
        // Dropping the 17-byte status line leaves trailers 17 bytes under the limit on their own,
        // so the failure shows they are counted together with the response's own header section.
        QTest::newRow("trailers count in the header section")
            << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
                   headerSectionOf(Http1ResponseParser::maxHeaderBytes).sliced(17)
            << failed("Header section too large");

        // Rows that end with the connection cut short: parse calls finishAtEndOfConnection, which
        // must fail them, and none keeps the connection.
        const auto cut =
            Expected{.end = End::Failed, .failure = QStringLiteral("Connection closed"), .closed = true};
        // The only row with no bytes, so started must be false here.
        QTest::newRow("closed with nothing sent") << QByteArray() << cut;
        QTest::newRow("closed in the status line") << QByteArray("HTTP/1.1 200") << cut;
        QTest::newRow("closed in the header fields") << QByteArray("HTTP/1.1 200 OK\r\nContent-Le") << cut;
        QTest::newRow("closed after an interim response")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") << cut;
        QTest::newRow("closed short of the length")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort") << cut;
        QTest::newRow("closed between chunks")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n") << cut;
        QTest::newRow("closed in the trailers")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: 1\r\n") << cut;
    }
    void readsAResponseTheSameWholeOrByteByByte() {
        QFETCH(QByteArray, raw);
        QFETCH(Expected, expected);
        // 0 feeds the text whole and 1 feeds it byte by byte; both runs face the same checks.
        for (const qsizetype piece : {0, 1}) {
            const Outcome outcome = parse(raw, piece, expected);
            const QByteArray how = piece == 0 ? "whole" : "byte by byte";
            QVERIFY2(outcome.end == expected.end, how + ": ended " + QByteArray::number(int(outcome.end)) +
                                                      ", " + outcome.failure.toUtf8());
            QCOMPARE(outcome.failure, expected.failure);
            QCOMPARE(outcome.started, !raw.isEmpty());
            QCOMPARE(outcome.keeps, expected.keeps);
            // A failed row is only checked for its end, its message, started and keeps.
            if (expected.end == End::Failed) {
                continue;
            }
            QCOMPARE(outcome.status, expected.status);
            QCOMPARE(outcome.reason, expected.reason);
            QCOMPARE(outcome.headers, expected.headers);
            QCOMPARE(outcome.body, expected.body);
            // -1 in the row stands for every byte of the text.
            QCOMPARE(outcome.used, expected.used < 0 ? raw.size() : expected.used);
        }
    }
};

// QTEST_GUILESS_MAIN supplies a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(Http1ResponseParserTests)
#include "Http1ResponseParserTests.moc"
