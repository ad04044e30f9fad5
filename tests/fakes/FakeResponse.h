#pragma once

// A scripted answer of the fake backend: a status, headers and a body sent as pieces,
// with pauses, a stall or a dropped connection between them. A response with more than
// one piece, or any pause, stall, drop or repeat, goes out with chunked transfer encoding,
// one chunk per piece, the way a streaming proxy sends it. A repeated piece is written as the
// client reads it, so a body of hundreds of megabytes is never held whole.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QStringList>

namespace mirelo::fakes {

class FakeResponse {
public:
    struct Step {
        enum class Kind { data, pause, stall, drop, repeat };
        Kind kind = Kind::data;
        QByteArray data;
        int milliseconds = 0;
        qint64 count = 0;
    };

    explicit FakeResponse(int status = 200);

    static FakeResponse json(int status, const QJsonObject& body);
    static FakeResponse text(int status, const QByteArray& body,
                             const QByteArray& contentType = "text/plain; charset=utf-8");
    // A streamed chat reply in the Messages event format: one text delta per entry of
    // `deltas`, each in its own piece, `gapMilliseconds` apart, and "data: [DONE]" last
    // when `withDone`.
    static FakeResponse chatStream(const QStringList& deltas, int gapMilliseconds = 0, bool withDone = true);

    FakeResponse& header(const QByteArray& name, const QByteArray& value);
    FakeResponse& send(const QByteArray& piece);
    // `piece` `count` times over, written only as fast as the client takes it.
    FakeResponse& sendRepeated(const QByteArray& piece, qint64 count);
    FakeResponse& pause(int milliseconds);
    // Holds the response here until FakeBackend::releaseStalled(). Before anything else it
    // holds the status line too, like a server that has read the request and not answered.
    FakeResponse& stall();
    // Closes the connection here, leaving the response unfinished.
    FakeResponse& drop();

    int status() const { return m_status; }
    const QList<QPair<QByteArray, QByteArray>>& headers() const { return m_headers; }
    const QList<Step>& steps() const { return m_steps; }
    bool isStreamed() const;

private:
    int m_status;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    QList<Step> m_steps;
};

// Pieces of a server-sent-event stream in the chat service's format.
namespace sse {
QByteArray event(const QByteArray& name, const QJsonObject& data);
QByteArray messageStart();
QByteArray contentBlockStart(int index = 0);
QByteArray textDelta(const QString& text, int index = 0);
QByteArray contentBlockStop(int index = 0);
QByteArray messageEnd();
QByteArray ping();
QByteArray error(const QString& type, const QString& message);
QByteArray done();
} // namespace sse

} // namespace mirelo::fakes
