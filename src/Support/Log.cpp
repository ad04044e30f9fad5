/*
 * Writes each logged line to standard output and every installed sink, under one mutex that adding
 * and removing sinks also take.
 */
#include "Support/Log.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <cstdio>

namespace mirelo {

namespace {
QMutex g_mutex;
QList<LogSink*> g_sinks;
} // namespace

void logLine(const QString& line) {
    const QByteArray utf8 = line.toUtf8();
    // Held through the sink calls, so removeLogSink waits until none is running.
    QMutexLocker locker(&g_mutex);
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    for (LogSink* sink : std::as_const(g_sinks)) {
        sink->receiveLine(line);
    }
}

void addLogSink(LogSink* sink) {
    QMutexLocker locker(&g_mutex);
    g_sinks.append(sink);
}

void removeLogSink(LogSink* sink) {
    QMutexLocker locker(&g_mutex);
    g_sinks.removeAll(sink);
}

} // namespace mirelo
