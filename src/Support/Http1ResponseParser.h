#pragma once

// Reads one HTTP/1.x response off a connection, piece by piece as the bytes arrive: the
// status line, the header fields, and the body as its framing says (chunked, a length, or up
// to the end of the connection). Interim responses (100, 102, 103) are skipped. It never
// reads past its response: what follows is left for the caller.
// Bounded: a status or header line longer than 8 KiB, a header section over 64 KiB or a
// chunk size that is not plain hex ends the parse as failed.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace mirelo {

class Http1ResponseParser {
public:
    static constexpr qsizetype maxLineBytes = 8 * 1024;
    static constexpr qsizetype maxHeaderBytes = 64 * 1024;

    // A response to HEAD has no body, whatever its header fields say.
    explicit Http1ResponseParser(bool answersHead = false);

    // Takes bytes in arrival order, appends the body's bytes to `body` and returns how many
    // it used: fewer than given only once the response is complete or the parse has failed.
    qsizetype feed(QByteArrayView bytes, QByteArray& body);
    // The connection ended here: completes a body that runs to the end of the connection,
    // fails anything else that is still open. Returns whether the response is complete.
    bool finishAtEndOfConnection();

    bool hasHeaders() const { return m_state > State::Headers && m_state != State::Failed; }
    bool isComplete() const { return m_state == State::Complete; }
    bool hasFailed() const { return m_state == State::Failed; }
    // Whether any byte of a response has arrived.
    bool hasStarted() const { return m_started; }
    const QString& failure() const { return m_failure; }

    int statusCode() const { return m_statusCode; }
    const QByteArray& reasonPhrase() const { return m_reasonPhrase; }
    const QList<QPair<QByteArray, QByteArray>>& headers() const { return m_headers; }
    // Whether the connection may carry another request once this response is complete.
    bool keepsConnection() const { return m_keepsConnection; }

private:
    enum class State {
        StatusLine,
        Headers,
        Body,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailers,
        Complete,
        Failed
    };
    enum class Framing { None, Length, Chunked, UntilClose };

    // A whole line without its line break, or nothing yet; fails the parse on an over-long one.
    bool takeLine(QByteArrayView bytes, qsizetype& used, QByteArray& line);
    void readStatusLine(const QByteArray& line);
    void readHeaderLine(const QByteArray& line);
    void startBody();
    // 100 Continue, 102 Processing, 103 Early Hints; any other status is the response.
    bool isInterim() const { return m_statusCode == 100 || m_statusCode == 102 || m_statusCode == 103; }
    void fail(const QString& why);

    bool m_answersHead;
    State m_state = State::StatusLine;
    Framing m_framing = Framing::None;
    QByteArray m_line;
    qsizetype m_headerBytes = 0;
    qint64 m_remaining = 0;
    bool m_started = false;
    bool m_isHttp10 = false;
    int m_statusCode = 0;
    QByteArray m_reasonPhrase;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    bool m_keepsConnection = true;
    QString m_failure;
};

} // namespace mirelo
