#pragma once

// Splits a byte stream into lines as the pieces arrive, in whatever sizes: "\n", "\r\n"
// and a lone "\r" end a line, the breaks are not part of the line, and empty lines are
// skipped. A line cut between two pieces is put together before it is handed on.
// Plain value; any thread, one at a time.

#include <QByteArray>
#include <QByteArrayView>

namespace mirelo {

class LineSplitter {
public:
    // Calls `onLine(QByteArrayView)` for each line completed by `bytes`; stops early, keeping
    // nothing, when `onLine` returns false. Returns false when it stopped early.
    template <typename OnLine> bool append(QByteArrayView bytes, OnLine&& onLine) {
        qsizetype start = 0;
        const qsizetype size = bytes.size();
        if (m_afterCarriageReturn && size > 0) {
            m_afterCarriageReturn = false;
            if (bytes[0] == '\n') {
                start = 1;
            }
        }
        for (qsizetype i = start; i < size; ++i) {
            const char c = bytes[i];
            if (c != '\n' && c != '\r') {
                continue;
            }
            bool goOn = true;
            if (!m_partial.isEmpty()) {
                m_partial.append(bytes.sliced(start, i - start));
                goOn = onLine(QByteArrayView(m_partial));
                m_partial.clear();
            } else if (i > start) {
                goOn = onLine(bytes.sliced(start, i - start));
            }
            if (c == '\r') {
                if (i + 1 < size) {
                    if (bytes[i + 1] == '\n') {
                        ++i;
                    }
                } else {
                    m_afterCarriageReturn = true;
                }
            }
            start = i + 1;
            if (!goOn) {
                return false;
            }
        }
        m_partial.append(bytes.sliced(start));
        return true;
    }

    // The end of the stream: hands on the last line even without its line break.
    template <typename OnLine> void finish(OnLine&& onLine) {
        if (!m_partial.isEmpty()) {
            const QByteArray last = std::move(m_partial);
            m_partial.clear();
            onLine(QByteArrayView(last));
        }
    }

private:
    QByteArray m_partial;
    bool m_afterCarriageReturn = false;
};

} // namespace mirelo
