/*
 * Parses one HTTP/1.x response from bytes fed in arrival order, as a state machine that feed()
 * steps through: status line, header fields, then a body framed by a length, by chunks (size line,
 * data, line end, trailers) or by the end of the connection, ending in Complete or Failed.
 * takeLine() gathers a line across calls in m_line, so a line may be split over any number of
 * feeds. startBody() picks the framing from the fields gathered so far. Once the state is Complete
 * or Failed, feed() stops consuming, and the bytes it leaves unused belong to whatever follows on
 * the connection.
 */
#include "Support/Http1ResponseParser.h"

#include <algorithm>
#include <cctype>

namespace mirelo {

namespace {

// A field name passes when it is non-empty and every byte is above 0x20 and not 0x7F; "Content
// Type" fails on its space.
bool isToken(QByteArrayView name) {
    return !name.isEmpty() && std::none_of(name.begin(), name.end(), [](char c) {
        return c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x21 || c == 0x7F;
    });
}

// The comma-separated elements of a field value, trimmed and lower-cased.
QList<QByteArray> listElements(const QByteArray& value) {
    // "keep-alive, Close" gives ["keep-alive", "close"]; empty elements such as those in ",," are
    // dropped.
    QList<QByteArray> elements;
    for (const auto& part : value.split(',')) {
        const QByteArray element = part.trimmed().toLower();
        if (!element.isEmpty()) {
            elements.append(element);
        }
    }
    return elements;
}

} // namespace

Http1ResponseParser::Http1ResponseParser(bool answersHead)
    : m_answersHead(answersHead) {}

// The limit is checked before appending, so an over-long line never grows the buffer. The +1
// allows for the CR: 8192 bytes plus "\r" before the "\n" pass, and one more byte fails.
bool Http1ResponseParser::takeLine(QByteArrayView bytes, qsizetype& used, QByteArray& line) {
    const qsizetype end = bytes.indexOf('\n', used);
    const qsizetype pieceEnd = end < 0 ? bytes.size() : end;
    if (m_line.size() + (pieceEnd - used) > maxLineBytes + 1) {
        fail(QStringLiteral("Response line too long"));
        return false;
    }
    m_line.append(bytes.sliced(used, pieceEnd - used));
    // No line break yet: the whole piece is kept in m_line and every byte counts as used.
    if (end < 0) {
        used = bytes.size();
        return false;
    }
    used = end + 1;
    // Clearing after the move leaves m_line empty for the next line, whatever state the move left
    // it in.
    line = std::move(m_line);
    m_line.clear();
    // A bare LF is also accepted as a line end.
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    return true;
}

qsizetype Http1ResponseParser::feed(QByteArrayView bytes, QByteArray& body) {
    // Set on any byte, even a blank line ahead of the status line.
    if (!bytes.isEmpty()) {
        m_started = true;
    }
    qsizetype used = 0;
    QByteArray line;
    // Stopping at Complete or Failed is what leaves the bytes of a next response unused and makes
    // the return value smaller than the input.
    while (used < bytes.size() && m_state != State::Complete && m_state != State::Failed) {
        switch (m_state) {
        case State::StatusLine:
            if (!takeLine(bytes, used, line)) {
                break;
            }
            if (!line.isEmpty()) { // tolerates blank lines ahead of the status line
                readStatusLine(line);
            }
            break;
        case State::Headers:
        case State::Trailers:
            if (!takeLine(bytes, used, line)) {
                break;
            }
            // The +2 counts the stripped CRLF even when only an LF came. The count starts with the
            // status line and goes on through the trailers, so both share the 64 KiB bound.
            m_headerBytes += line.size() + 2;
            if (m_headerBytes > maxHeaderBytes) {
                fail(QStringLiteral("Header section too large"));
            } else if (m_state == State::Trailers) {
                // Trailer fields are counted but not stored.
                if (line.isEmpty()) {
                    m_state = State::Complete;
                }
            } else {
                readHeaderLine(line);
            }
            break;
        case State::Body:
        case State::ChunkData: {
            // Only UntilClose takes everything. Otherwise at most m_remaining is taken: with 5
            // remaining and 12 available, 5 go to the body and 7 stay for the next state or
            // caller.
            const qsizetype available = bytes.size() - used;
            const qsizetype taken = m_framing == Framing::UntilClose
                                        ? available
                                        : qsizetype(std::min<qint64>(m_remaining, available));
            body.append(bytes.sliced(used, taken));
            used += taken;
            if (m_framing == Framing::UntilClose) {
                break;
            }
            m_remaining -= taken;
            if (m_remaining == 0) {
                m_state = m_state == State::ChunkData ? State::ChunkEnd : State::Complete;
            }
            break;
        }
        case State::ChunkSize: {
            if (!takeLine(bytes, used, line)) {
                break;
            }
            // Chunk extensions after ';' are ignored: "1a;x=y" gives the digits "1a", that is 26
            // bytes.
            const qsizetype extension = line.indexOf(';');
            const QByteArray digits = (extension < 0 ? line : line.left(extension)).trimmed();
            // At most 15 hex digits keeps the size below 2^60, well inside qint64.
            bool ok = digits.size() <= 15 && std::all_of(digits.begin(), digits.end(), [](char c) {
                          return std::isxdigit(static_cast<unsigned char>(c));
                      });
            const qint64 size = ok ? digits.toLongLong(&ok, 16) : 0;
            if (!ok) {
                fail(QStringLiteral("Malformed chunk size"));
                break;
            }
            m_remaining = size;
            // A zero-size chunk is the last one; trailer lines follow until a blank line.
            m_state = size == 0 ? State::Trailers : State::ChunkData;
            break;
        }
        case State::ChunkEnd:
            if (!takeLine(bytes, used, line)) {
                break;
            }
            // The CRLF after the chunk data must be an empty line; any stray byte there fails.
            if (!line.isEmpty()) {
                fail(QStringLiteral("Malformed chunk end"));
                break;
            }
            m_state = State::ChunkSize;
            break;
        case State::Complete:
        case State::Failed:
            break;
        }
    }
    return used;
}

// Checks are at fixed offsets. In "HTTP/1.1 200 OK", the minor version is at 7, a space at 8, the
// code at 9..11, and the end or a space at 12. "HTTP/1.1 200" is 12 bytes and gets an empty reason
// from mid(13).
void Http1ResponseParser::readStatusLine(const QByteArray& line) {
    // HTTP/1.x SP 3DIGIT [SP reason]
    const bool wellFormed = line.size() >= 12 && line.startsWith("HTTP/1.") && std::isdigit(uchar(line[7])) &&
                            line[8] == ' ' &&
                            std::all_of(line.begin() + 9, line.begin() + 12,
                                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
                            (line.size() == 12 || line[12] == ' ');
    if (!wellFormed) {
        fail(QStringLiteral("Malformed status line"));
        return;
    }
    m_isHttp10 = line[7] == '0';
    m_statusCode = line.mid(9, 3).toInt();
    m_reasonPhrase = line.mid(13);
    // An interim response's fields are dropped here when the next status line arrives, and the
    // header size count restarts.
    m_headers.clear();
    m_headerBytes = line.size() + 2;
    if (m_statusCode < 100) {
        fail(QStringLiteral("Malformed status line"));
        return;
    }
    if (m_statusCode == 101) {
        fail(QStringLiteral("Unexpected protocol switch"));
        return;
    }
    m_state = State::Headers;
}

void Http1ResponseParser::readHeaderLine(const QByteArray& line) {
    if (line.isEmpty()) {
        // The fields read so far stay in m_headers until readStatusLine clears them.
        if (isInterim()) { // the real response follows
            m_state = State::StatusLine;
            return;
        }
        startBody();
        return;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0 || !isToken(QByteArrayView(line).first(colon))) {
        fail(QStringLiteral("Malformed header line"));
        return;
    }
    // Fields are kept in order, with duplicates, and the value is trimmed.
    m_headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
}

void Http1ResponseParser::startBody() {
    QList<QByteArray> connection;
    QList<QByteArray> transferEncoding;
    QList<QByteArray> contentLengths;
    for (const auto& [name, value] : m_headers) {
        if (name.compare("Connection", Qt::CaseInsensitive) == 0) {
            connection += listElements(value);
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            transferEncoding += listElements(value);
        } else if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            contentLengths += listElements(value);
        }
    }
    // HTTP/1.0 keeps the connection only on "keep-alive", HTTP/1.1 unless "close". The framing
    // below may still clear this.
    m_keepsConnection = m_isHttp10 ? connection.contains("keep-alive") : !connection.contains("close");

    // No body is read here, but the connection decision above still holds.
    if (m_answersHead || m_statusCode == 204 || m_statusCode == 304) {
        m_state = State::Complete;
        return;
    }
    if (!transferEncoding.isEmpty()) {
        // A length beside an encoding is ignored, and the connection not trusted again.
        if (!contentLengths.isEmpty()) {
            m_keepsConnection = false;
        }
        // Only the last coding decides: "gzip, chunked" is read as chunks (nothing is decoded),
        // while "chunked, gzip" runs to the end of the connection.
        if (transferEncoding.last() == "chunked") {
            m_framing = Framing::Chunked;
            m_state = State::ChunkSize;
        } else {
            m_framing = Framing::UntilClose;
            m_keepsConnection = false;
            m_state = State::Body;
        }
        return;
    }
    if (!contentLengths.isEmpty()) {
        const QByteArray& first = contentLengths.first();
        // At most 18 digits keeps the length below 10^18, inside qint64. Repeats must match
        // exactly: "5, 5" passes, "5, 6" fails.
        bool ok = first.size() <= 18 && std::all_of(first.begin(), first.end(), [](char c) {
                      return std::isdigit(static_cast<unsigned char>(c));
                  });
        ok = ok && std::all_of(contentLengths.begin(), contentLengths.end(),
                               [&first](const QByteArray& length) { return length == first; });
        if (!ok) {
            fail(QStringLiteral("Malformed content length"));
            return;
        }
        m_framing = Framing::Length;
        m_remaining = first.toLongLong();
        // A zero length completes the response without waiting for more bytes.
        m_state = m_remaining == 0 ? State::Complete : State::Body;
        return;
    }
    m_framing = Framing::UntilClose;
    m_keepsConnection = false;
    m_state = State::Body;
}

// A Length or chunked body cut short fails here. An earlier failure keeps its own reason, and a
// complete response stays complete.
bool Http1ResponseParser::finishAtEndOfConnection() {
    if (m_state == State::Body && m_framing == Framing::UntilClose) {
        m_state = State::Complete;
    }
    m_keepsConnection = false;
    if (m_state != State::Complete && m_state != State::Failed) {
        fail(QStringLiteral("Connection closed"));
    }
    return m_state == State::Complete;
}

void Http1ResponseParser::fail(const QString& why) {
    m_state = State::Failed;
    m_failure = why;
    m_keepsConnection = false;
}

} // namespace mirelo
