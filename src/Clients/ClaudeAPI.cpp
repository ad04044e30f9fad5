/*
 * Builds the chat request body in one pass and streams the proxy's reply through
 * ClaudeStreamReader. makeRequestBody sizes a buffer from its inputs, then writes the JSON through
 * BodyWriter, which escapes strings and Base64-encodes images straight into that buffer.
 * analyzeImageStreaming waits for connectivity and POSTs under a ReplyDeadline. On a non-2xx
 * status it gathers a bounded error message and throws it; on success it feeds each arriving chunk
 * to the reader until the reader stops, the reply finishes or the deadline passes. The file-level
 * warm-up flag lets only the first client constructed in the process send a HEAD to the proxy's
 * origin.
 */
#include "Clients/ClaudeAPI.h"

#include "Clients/ClaudeStreamReader.h"
#include "Support/BoundedText.h"
#include "Support/Clock.h"
#include "Support/HttpClient.h"
#include "Support/Log.h"
#include "Support/NetworkAwait.h"
#include "Support/NetworkReachability.h"
#include "Support/NetworkRequest.h"
#include "Support/PlatformError.h"

#include <QNetworkReply>
#include <QPointer>
#include <QScopeGuard>
#include <algorithm>
#include <array>
#include <cstring>

namespace mirelo {

namespace {

// Domain of the errors raised here for a missing status, an HTTP refusal (code is the status) and
// a stream error before any text (code -2).
const QString kErrorDomain = QStringLiteral("ClaudeAPI");

// Shared by every client of the process; clients live on the main thread only.
bool hasStartedWarmUp = false;

// The Qt error enum value is negated, so QNetworkReply error 5 becomes code -5.
PlatformError transportError(const QNetworkReply& reply) {
    return PlatformError(QStringLiteral("QNetworkReply"), -static_cast<int>(reply.error()),
                         reply.errorString());
}

// A one-pass JSON writer into a buffer reserved ahead.
class BodyWriter {
public:
    // Reserving up front means appends never reallocate while the body stays within `capacity`.
    explicit BodyWriter(qsizetype capacity) { m_out.reserve(capacity); }

    BodyWriter& raw(QByteArrayView text) {
        m_out.append(text);
        return *this;
    }

    // Copies the UTF-8 bytes in runs and escapes only quote, backslash and bytes below 0x20. Bytes
    // of multi-byte characters are 0x80 or higher and pass through unchanged. For a"b the writer
    // appends a, then \", then b, all inside quotes.
    BodyWriter& string(const QString& text) {
        const QByteArray utf8 = text.toUtf8();
        m_out.append('"');
        qsizetype runStart = 0;
        for (qsizetype i = 0; i < utf8.size(); ++i) {
            const auto c = static_cast<unsigned char>(utf8[i]);
            if (c >= 0x20 && c != '"' && c != '\\') {
                continue;
            }
            // Flushes the unescaped run [runStart, i) before writing the escape for byte i.
            m_out.append(QByteArrayView(utf8).sliced(runStart, i - runStart));
            runStart = i + 1;
            switch (c) {
            case '"':
                m_out.append("\\\"");
                break;
            case '\\':
                m_out.append("\\\\");
                break;
            case '\n':
                m_out.append("\\n");
                break;
            case '\r':
                m_out.append("\\r");
                break;
            case '\t':
                m_out.append("\\t");
                break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                m_out.append(escaped, sizeof escaped);
            }
            }
        }
        // Writes the run after the last escaped byte, which is the whole text when nothing needed
        // escaping.
        m_out.append(QByteArrayView(utf8).sliced(runStart));
        m_out.append('"');
        return *this;
    }

    // Standard Base64 without line breaks, written in place, twelve bits per table look-up.
    BodyWriter& base64String(const QByteArray& data) {
        static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Each 12-bit value maps to its two Base64 characters, so a 24-bit group needs two
        // look-ups; index 4095 gives "//". The table is built once per process.
        static const auto pairs = [] {
            std::array<std::array<char, 2>, 4096> table{};
            for (int i = 0; i < 4096; ++i) {
                table[i] = {alphabet[i >> 6], alphabet[i & 0x3F]};
            }
            return table;
        }();
        const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
        const qsizetype size = data.size();
        const qsizetype start = m_out.size();
        // The size is the two quotes plus four characters per started group of three bytes. For 5
        // input bytes that is (5+2)/3*4 = 8 characters, so 10 bytes are added.
        m_out.resize(start + 2 + (size + 2) / 3 * 4);
        // The pointer is taken after resize because resize may move the buffer.
        char* out = m_out.data() + start;
        *out++ = '"';
        qsizetype i = 0;
        for (; i + 3 <= size; i += 3) {
            const quint32 triple = (quint32(in[i]) << 16) | (quint32(in[i + 1]) << 8) | in[i + 2];
            // The high 12 bits of the group give characters one and two, the low 12 bits give
            // three and four.
            std::memcpy(out, pairs[triple >> 12].data(), 2);
            std::memcpy(out + 2, pairs[triple & 0xFFF].data(), 2);
            out += 4;
        }
        // A tail of one or two bytes is encoded by hand and padded with '='. The single byte 0x4D
        // gives triple 0x4D0000, which becomes T, Q and then "==".
        if (i < size) {
            const bool two = i + 1 < size;
            const quint32 triple = (quint32(in[i]) << 16) | (two ? quint32(in[i + 1]) << 8 : 0);
            out[0] = alphabet[(triple >> 18) & 0x3F];
            out[1] = alphabet[(triple >> 12) & 0x3F];
            out[2] = two ? alphabet[(triple >> 6) & 0x3F] : '=';
            out[3] = '=';
            out += 4;
        }
        *out = '"';
        return *this;
    }

    // Moves the buffer out; the writer is left empty.
    QByteArray take() { return std::move(m_out); }

private:
    QByteArray m_out;
};

} // namespace

ClaudeAPI::ClaudeAPI(HttpClient& network, const QString& apiURLString, QString model)
    : m_apiURL(apiURLString)
    , m_model(std::move(model))
    , m_session(network) {
    // Every construction calls this, but the process-wide flag lets only the first one send
    // anything.
    warmUpConnection();
}

ClaudeAPI::~ClaudeAPI() = default;

QNetworkRequest ClaudeAPI::makeAPIRequest() const {
    QNetworkRequest request(m_apiURL);
    request.setRawHeader("Content-Type", "application/json");
    if (m_authToken) {
        request.setRawHeader("Authorization", "Bearer " + m_authToken->toUtf8());
    }
    return request;
}

void ClaudeAPI::warmUpConnection() {
    if (hasStartedWarmUp) {
        return;
    }
    // The flag is set before the URL checks, so the process attempts at most one warm-up, whatever
    // URL later clients hold.
    hasStartedWarmUp = true;
    // Keeps the scheme, host and port; the path becomes "/" and the query and fragment are
    // cleared.
    QUrl origin = m_apiURL;
    origin.setPath(QStringLiteral("/"));
    origin.setQuery(QString());
    origin.setFragment(QString());
    if (!origin.isValid() || origin.scheme().isEmpty() || origin.host().isEmpty()) {
        return;
    }
    // The lambda captures the shared deadline, so the deadline lasts as long as the connection to
    // the reply. The reply is deleted once it finishes, and its result is never read.
    QPointer<QNetworkReply> reply = sendRequest(m_session, QNetworkRequest(origin), "HEAD");
    // Goes with the reply, whose connection holds it.
    auto deadline = std::make_shared<ReplyDeadline>(reply, RequestTimeouts{warmUpTimeoutSeconds});
    // The warmed connection stays open for the first question.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, deadline] { reply->deleteLater(); });
}

QByteArray ClaudeAPI::imageMediaType(const QByteArray& data) {
    static constexpr char pngSignature[] = {char(0x89), 'P', 'N', 'G'};
    // Only the first four bytes are compared; empty or short data is also labelled JPEG.
    return data.startsWith(QByteArrayView(pngSignature, 4)) ? QByteArrayLiteral("image/png")
                                                            : QByteArrayLiteral("image/jpeg");
}

QByteArray ClaudeAPI::makeRequestBody(const QString& model, const QList<ClaudeImage>& images,
                                      const QString& systemPrompt,
                                      const QList<ClaudeHistoryEntry>& conversationHistory,
                                      const QString& userPrompt) {
    // Room for the Base64 images and the texts at up to three UTF-8 bytes per character,
    // so the buffer grows at most once.
    qsizetype capacity = 512 + 3 * (model.size() + systemPrompt.size() + userPrompt.size());
    for (const auto& image : images) {
        // The 160 covers an image's wrapper objects and media type; the rest is the exact Base64
        // length plus the label.
        capacity += 160 + (image.data.size() + 2) / 3 * 4 + 3 * image.label.size();
    }
    for (const auto& entry : conversationHistory) {
        // The 80 covers the two message wrappers of one earlier exchange.
        capacity += 80 + 3 * (entry.userTranscript.size() + entry.assistantResponse.size());
    }

    BodyWriter body(capacity);
    body.raw(R"({"model":)").string(model);
    body.raw(R"(,"max_tokens":)").raw(QByteArray::number(maxTokens));
    body.raw(R"(,"stream":true,"system":)").string(systemPrompt);
    body.raw(R"(,"messages":[)");
    for (const auto& entry : conversationHistory) {
        body.raw(R"({"role":"user","content":)").string(entry.userTranscript);
        // Each exchange becomes a user message and an assistant message with plain string content.
        // The trailing comma is valid because the final user message always follows.
        body.raw(R"(},{"role":"assistant","content":)").string(entry.assistantResponse).raw("},");
    }
    // The last user message's content lists each image followed by its label as a text block, then
    // the prompt. With one image and no history, messages holds one user message with three
    // content blocks.
    body.raw(R"({"role":"user","content":[)");
    for (const auto& image : images) {
        body.raw(R"({"type":"image","source":{"type":"base64","media_type":")")
            .raw(imageMediaType(image.data))
            .raw(R"(","data":)")
            .base64String(image.data);
        // Closes the source and image objects before the label block.
        body.raw(R"(}},{"type":"text","text":)").string(image.label).raw("},");
    }
    // Closes the prompt block, the content array, the message, the messages array and the root
    // object.
    body.raw(R"({"type":"text","text":)").string(userPrompt).raw("}]}]}");
    return body.take();
}

Task<ClaudeReply> ClaudeAPI::analyzeImageStreaming(QList<ClaudeImage> images, QString systemPrompt,
                                                   QList<ClaudeHistoryEntry> conversationHistory,
                                                   QString userPrompt) {
    // Measured before the connectivity wait, so both elapsedSeconds and the overall bound include
    // that wait.
    const double startTime = Clock::current().now();
    QNetworkRequest request = makeAPIRequest();
    const QByteArray body = makeRequestBody(m_model, images, systemPrompt, conversationHistory, userPrompt);
    logLine(QStringLiteral("🌐 Claude streaming request: %1MB, %2 image(s)")
                .arg(QString::asprintf("%.1f", static_cast<double>(body.size()) / 1048576.0))
                .arg(images.size()));

    // Like the session it stands for, the request waits for a network that is known to be
    // down, within the bound on the whole exchange.
    co_await waitForConnectivity(resourceTimeoutSeconds);
    // After a 20-second wait, 280 seconds remain for the whole transfer.
    const double waited = Clock::current().now() - startTime;

    // Held weakly: the session owns the reply, and the client may go first.
    QPointer<QNetworkReply> reply = sendRequest(m_session, request, "POST", body, -1, m_requests.get());
    // Deletes the reply on every exit, whether by return, throw or cancellation, unless the reply
    // is already gone.
    const auto cleanup = qScopeGuard([reply] {
        if (reply) {
            reply->deleteLater();
        }
    });
    const ReplyDeadline deadline(reply, {requestTimeoutSeconds, resourceTimeoutSeconds - waited});
    // Runs after every wait. An expired deadline is reported as a timeout before a missing reply
    // is checked.
    auto failIfBroken = [&] {
        if (deadline.hasExpired()) {
            throw requestTimedOutError();
        }
        if (!reply) {
            throw PlatformError(QStringLiteral("QNetworkReply"), -1,
                                QStringLiteral("The request was abandoned."));
        }
    };

    // Resumes once headers or data can be read, or once the reply has finished.
    co_await awaitReadableOrFinished(reply);
    failIfBroken();
    const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A reply without a status failed before any headers: its transport error is used when it has
    // one.
    if (!status.isValid()) {
        if (reply->error() != QNetworkReply::NoError) {
            throw transportError(*reply);
        }
        throw PlatformError(kErrorDomain, -1, QStringLiteral("Invalid HTTP response"));
    }

    const int statusCode = status.toInt();
    if (statusCode < 200 || statusCode > 299) {
        // The lines joined as they arrive, and only as much as the message keeps: the rest of
        // a long refusal is never read.
        QByteArray joined;
        // The splitter's line limit is one byte past the kept bound, so overflowing the bound can
        // be detected.
        LineSplitter splitter(kMaxKeptTextBytes + 1);
        // Joins lines with newlines and caps the result at one byte past the bound, returning
        // false once it is over. Say the bound were 100: with 98 kept bytes, the newline makes 99,
        // at most 2 bytes of the next line follow, 101 exceeds 100, and reading stops.
        const auto keep = [&joined](QByteArrayView line) {
            if (!joined.isEmpty()) {
                joined.append('\n');
            }
            joined.append(line.first(std::min(line.size(), kMaxKeptTextBytes + 1 - joined.size())));
            return joined.size() <= kMaxKeptTextBytes;
        };
        bool keepsReading = true;
        while (keepsReading) {
            while (keepsReading && reply->bytesAvailable() > 0) {
                keepsReading = splitter.append(reply->read(64 * 1024), keep);
            }
            if (!keepsReading) {
                // Aborting stops the download of the rest of the refusal body.
                reply->abort();
                break;
            }
            if (reply->isFinished()) {
                // A transport error takes precedence over the HTTP status message.
                if (reply->error() != QNetworkReply::NoError) {
                    throw transportError(*reply);
                }
                // Hands on a last line that has no line break.
                splitter.finish(keep);
                break;
            }
            co_await awaitReadableOrFinished(reply);
            failIfBroken();
        }
        throw PlatformError(kErrorDomain, statusCode,
                            QStringLiteral("API Error (%1): %2").arg(statusCode).arg(boundedText(joined)));
    }

    ClaudeStreamReader reader;
    while (true) {
        // Each pass hands the reader everything buffered. A false return means the reader has
        // stopped, through [DONE], an error event or a cut, and the loop ends without waiting for
        // more.
        if (!reader.append(reply->readAll())) {
            break;
        }
        if (reply->isFinished()) {
            // A broken transfer throws even when some text was already read.
            if (reply->error() != QNetworkReply::NoError) {
                throw transportError(*reply);
            }
            reader.finish();
            break;
        }
        co_await awaitReadableOrFinished(reply);
        failIfBroken();
    }
    // Stops the download once the reader has stopped for a cut or an error; after [DONE] the reply
    // is left to finish.
    if (reader.wasCut() || reader.streamError()) {
        // Nothing more of this reply is wanted.
        reply->abort();
    }
    if (reader.wasCut()) {
        logLine(QStringLiteral("⚠️ Claude streaming reply longer than %1 KB: kept the first %1 KB")
                    .arg(ClaudeStreamReader::kMaxTextBytes / 1024));
    }
    if (const auto& error = reader.streamError()) {
        // Refused before any text: a failed request. After some: a reply cut short.
        if (reader.text().isEmpty()) {
            // Code -2 marks a stream error that arrived before any text.
            throw PlatformError(kErrorDomain, -2, QStringLiteral("Stream error: ") + *error);
        }
        logLine(QStringLiteral("⚠️ Claude streaming reply cut short by an error: ") + *error);
    }
    // The elapsed time covers the connectivity wait, the upload and the whole stream.
    co_return ClaudeReply{reader.text(), Clock::current().now() - startTime};
}

} // namespace mirelo
