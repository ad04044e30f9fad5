#pragma once

// The program's log: single lines on standard output. Safe to call from any thread.
// Never pass a token, key or other credential, nor part of one.

#include <QString>
#include <QStringList>

namespace mirelo {

void logLine(const QString& line);

// Collects every line logged while it lives (for tests); lines still go to stdout.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const;
    bool contains(const QString& line) const { return lines().contains(line); }
    // Lines that start with `prefix`.
    QStringList linesStartingWith(const QString& prefix) const;
    void clear();
};

} // namespace mirelo
