#include "Support/Log.h"

#include <QMutex>
#include <QMutexLocker>
#include <cstdio>

namespace mirelo {

namespace {
QMutex g_mutex;
int g_captureDepth = 0;
QStringList g_captured;
} // namespace

void logLine(const QString& line) {
    const QByteArray utf8 = line.toUtf8();
    QMutexLocker locker(&g_mutex);
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (g_captureDepth > 0) {
        g_captured.append(line);
    }
}

LogCapture::LogCapture() {
    QMutexLocker locker(&g_mutex);
    if (g_captureDepth++ == 0) {
        g_captured.clear();
    }
}

LogCapture::~LogCapture() {
    QMutexLocker locker(&g_mutex);
    --g_captureDepth;
}

QStringList LogCapture::lines() const {
    QMutexLocker locker(&g_mutex);
    return g_captured;
}

QStringList LogCapture::linesStartingWith(const QString& prefix) const {
    QStringList result;
    for (const auto& line : lines()) {
        if (line.startsWith(prefix)) {
            result.append(line);
        }
    }
    return result;
}

void LogCapture::clear() {
    QMutexLocker locker(&g_mutex);
    g_captured.clear();
}

} // namespace mirelo
