#pragma once

// Collects every line logged while it lives; the lines still go to standard output.
// Any thread may log meanwhile.

#include "Support/Log.h"

#include <QMutex>
#include <QStringList>

namespace mirelo {

class LogCapture final : public LogSink {
public:
    LogCapture();
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const;
    bool contains(const QString& line) const { return lines().contains(line); }
    // Lines that start with `prefix`.
    QStringList linesStartingWith(const QString& prefix) const;
    void clear();

    void receiveLine(const QString& line) override;

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};

} // namespace mirelo
