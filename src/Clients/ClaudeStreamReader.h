#pragma once

// Reads the chat service's streamed reply as it arrives: only "data: " lines count, a
// payload of "[DONE]" ends the reading, payloads that are not JSON objects are skipped,
// and the text of every text delta is gathered in arrival order; every other event is
// ignored.
// The reply kept is bounded: real replies are a few kilobytes (1,024 tokens), so a text past
// kMaxTextBytes comes from a faulty or hostile service. Such a reply is cut where a
// user-perceived character ends, followed by "…", and the reading ends there: the pointing
// tag that closes a reply is then lost with the rest, and the mark keeps any text that
// merely looks like a tag at the cut from being taken for one. A "data: " line longer than
// any delta the reply could keep ends the reading the same way, where that line began;
// other lines that long are skipped.
// An error event (the service overloaded mid-reply) ends the reading too: the text before it
// is a reply cut short, and ends in "…" as a reply cut at the bound does.
// Plain value; any thread, one at a time.

#include "Clients/LineSplitter.h"

#include <QJsonObject>
#include <QString>
#include <optional>

namespace mirelo {

class ClaudeStreamReader {
public:
    // Some thirty times the longest real reply, and within what the speech service takes in
    // one request.
    static constexpr qsizetype kMaxTextBytes = 32 * 1024;
    // The longest line read: a delta of kMaxTextBytes whose every character is escaped,
    // with room to spare.
    static constexpr qsizetype kMaxLineBytes = 1024 * 1024;

    explicit ClaudeStreamReader(qsizetype maxTextBytes = kMaxTextBytes, qsizetype maxLineBytes = kMaxLineBytes);

    // Reads the lines `bytes` completes; returns false once the reading has ended.
    bool append(QByteArrayView bytes);
    // The end of the byte stream, which ends the reading as "[DONE]" does.
    void finish();

    bool isDone() const { return m_done; }
    // The reply was longer than the bound and is cut.
    bool wasCut() const { return m_wasCut; }
    // The error event that ended the reading, as "<type>: <message>" (bounded); none without one.
    const std::optional<QString>& streamError() const { return m_streamError; }
    const QString& text() const { return m_text; }

private:
    bool readLine(QByteArrayView line);
    void cut();
    void readError(const QJsonObject& error);

    qsizetype m_maxTextBytes;
    LineSplitter m_lines;
    QString m_text;
    qsizetype m_textBytes = 0;
    bool m_done = false;
    bool m_wasCut = false;
    std::optional<QString> m_streamError;
};

} // namespace mirelo
