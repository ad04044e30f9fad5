#pragma once

// The program's log: single lines on standard output, and on every sink installed. Safe to
// call from any thread. Never pass a token, key or other credential, nor part of one.

#include <QString>

namespace mirelo {

void logLine(const QString& line);

// Receives every line logged while it is installed, on the thread that logged it; calls
// never overlap, and none comes after removeLogSink() has returned.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void receiveLine(const QString& line) = 0;
};

// Installs `sink` beside standard output (the caller keeps ownership) and removes it again.
// Any thread.
void addLogSink(LogSink* sink);
void removeLogSink(LogSink* sink);

} // namespace mirelo
