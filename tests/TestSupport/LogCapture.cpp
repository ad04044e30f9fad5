/*
 * Registers itself as a log sink for exactly its lifetime and appends each received line under a
 * mutex, so tests can read, filter or clear the lines while other threads are logging.
 */
#include "TestSupport/LogCapture.h"

#include <QMutexLocker>

namespace mirelo {

LogCapture::LogCapture() {
    addLogSink(this);
}

LogCapture::~LogCapture() {
    removeLogSink(this);
}

void LogCapture::receiveLine(const QString& line) {
    QMutexLocker locker(&m_mutex);
    m_lines.append(line);
}

QStringList LogCapture::lines() const {
    QMutexLocker locker(&m_mutex);
    return m_lines;
}

QStringList LogCapture::linesStartingWith(const QString& prefix) const {
    QStringList result;
    // Takes one locked copy through lines() and filters outside the lock.
    for (const auto& line : lines()) {
        if (line.startsWith(prefix)) {
            result.append(line);
        }
    }
    return result;
}

void LogCapture::clear() {
    QMutexLocker locker(&m_mutex);
    m_lines.clear();
}

} // namespace mirelo
