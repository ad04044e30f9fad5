#pragma once

// Splits a byte stream into lines as the pieces arrive, in whatever sizes: "\n", "\r\n"
// and a lone "\r" end a line, the breaks are not part of the line, and empty lines are
// skipped. A line cut between two pieces is put together before it is handed on. A line
// longer than the splitter's bound is handed on as its first bound's worth of bytes, as soon
// as it grows past the bound, and the rest of it is dropped, so a stream without line breaks
// is never held whole. Plain value; any thread, one at a time.

#include <QByteArray>
#include <QByteArrayView>
#include <algorithm>

namespace mirelo {

class LineSplitter {
public:
    // `maxLineBytes`: the most of one line that is kept; -1 for no bound.
    explicit LineSplitter(qsizetype maxLineBytes = -1)
        : m_maxLineBytes(maxLineBytes) {}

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
            const bool goOn = endLine(bytes.sliced(start, i - start), onLine);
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
                m_partial.clear();
                return false;
            }
        }
        return keepPartial(bytes.sliced(start), onLine);
    }

    // The end of the stream: hands on the last line even without its line break.
    template <typename OnLine> void finish(OnLine&& onLine) {
        if (!m_partial.isEmpty()) {
            const QByteArray last = std::move(m_partial);
            m_partial.clear();
            onLine(QByteArrayView(last));
        }
        m_droppingRest = false;
    }

    // True while `onLine` is handed a line cut at the bound.
    bool isHandingOnCutLine() const { return m_handingOnCutLine; }

private:
    bool isBounded() const { return m_maxLineBytes >= 0; }

    template <typename OnLine> bool endLine(QByteArrayView tail, OnLine& onLine) {
        if (m_droppingRest) {
            // The rest of a line already handed on cut.
            m_droppingRest = false;
            return true;
        }
        if (m_partial.isEmpty()) {
            if (tail.isEmpty()) {
                return true;
            }
            if (isBounded() && tail.size() > m_maxLineBytes) {
                return handOnCut(tail.first(m_maxLineBytes), onLine);
            }
            return onLine(tail);
        }
        if (isBounded() && m_partial.size() + tail.size() > m_maxLineBytes) {
            m_partial.append(tail.first(m_maxLineBytes - m_partial.size()));
            const QByteArray line = std::move(m_partial);
            m_partial.clear();
            return handOnCut(QByteArrayView(line), onLine);
        }
        m_partial.append(tail);
        const QByteArray line = std::move(m_partial);
        m_partial.clear();
        return onLine(QByteArrayView(line));
    }

    template <typename OnLine> bool keepPartial(QByteArrayView rest, OnLine& onLine) {
        if (m_droppingRest || rest.isEmpty()) {
            return true;
        }
        if (!isBounded() || m_partial.size() + rest.size() <= m_maxLineBytes) {
            m_partial.append(rest);
            return true;
        }
        m_partial.append(rest.first(m_maxLineBytes - m_partial.size()));
        const QByteArray line = std::move(m_partial);
        m_partial.clear();
        m_droppingRest = true;
        return handOnCut(QByteArrayView(line), onLine);
    }

    template <typename OnLine> bool handOnCut(QByteArrayView line, OnLine& onLine) {
        m_handingOnCutLine = true;
        const bool goOn = line.isEmpty() || onLine(line);
        m_handingOnCutLine = false;
        return goOn;
    }

    qsizetype m_maxLineBytes;
    QByteArray m_partial;
    bool m_afterCarriageReturn = false;
    // The line being read was handed on cut: what is left of it goes.
    bool m_droppingRest = false;
    bool m_handingOnCutLine = false;
};

} // namespace mirelo
