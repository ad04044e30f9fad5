#pragma once

// Reads the chat service's streamed reply as it arrives: only "data: " lines count, a
// payload of "[DONE]" ends the reading, payloads that are not JSON objects are skipped,
// and the text of every text delta is gathered in arrival order; every other event is
// ignored. Plain value; any thread, one at a time.

#include "Clients/LineSplitter.h"

#include <QString>

namespace mirelo {

class ClaudeStreamReader {
public:
    // Reads the lines `bytes` completes; returns false once the reading has ended.
    bool append(QByteArrayView bytes);
    // The end of the byte stream, which ends the reading as "[DONE]" does.
    void finish();

    bool isDone() const { return m_done; }
    const QString& text() const { return m_text; }

private:
    bool readLine(QByteArrayView line);

    LineSplitter m_lines;
    QString m_text;
    bool m_done = false;
};

} // namespace mirelo
