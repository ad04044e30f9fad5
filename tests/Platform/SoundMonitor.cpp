/*
 * Records, through a parec child process, the monitor of the "spk.monitor" sink as raw mono
 * float32le samples at kSampleRate, and appends whole samples to m_samples as bytes arrive. Bytes
 * reach readAvailable from the readyRead signal or from pumpEvents, which waitUntil calls in a
 * loop; m_pending holds a trailing partial float between reads. start must succeed first;
 * recordFor and waitUntil block the caller while pumping events, and the query methods scan stored
 * samples by frame index against kSoundThreshold.
 */
#include "Platform/SoundMonitor.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace mirelo::test {

SoundMonitor::SoundMonitor() {
    // Samples also arrive whenever any other code runs the event loop, not only inside waitUntil.
    QObject::connect(&m_parec, &QProcess::readyReadStandardOutput, [this] { readAvailable(); });
}

SoundMonitor::~SoundMonitor() {
    // Kill, then wait up to 2 s so the process has ended before the QProcess member is destroyed.
    if (m_parec.state() != QProcess::NotRunning) {
        m_parec.kill();
        m_parec.waitForFinished(2000);
    }
}

bool SoundMonitor::start() {
    // Mono float32le matches how readAvailable copies bytes straight into floats; the small
    // latency keeps chunks short.
    m_parec.start(QStringLiteral("parec"),
                  {QStringLiteral("--device=spk.monitor"), QStringLiteral("--raw"),
                   QStringLiteral("--format=float32le"), QStringLiteral("--rate=%1").arg(kSampleRate),
                   QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=5")});
    if (!m_parec.waitForStarted(5000)) {
        return false;
    }
    // Started is not enough: the first sample must arrive within 5 s.
    return waitUntil([this] { return frameCount() > 0; }, 5);
}

bool SoundMonitor::recordFor(double seconds) {
    // Counted from the frames already held, so earlier audio does not count; 0.5 s adds 24000
    // frames at 48000 Hz.
    const qint64 target = frameCount() + frames(seconds);
    // The extra 10 s of timeout leaves room for a slow stream beyond the audio's own length.
    return waitUntil([&] { return frameCount() >= target; }, seconds + 10);
}

bool SoundMonitor::pumpEvents(double timeoutSeconds) {
    // One wait for the next chunk; false when none came in time or parec is gone.
    if (m_parec.state() != QProcess::Running) {
        return false;
    }
    // Blocks until parec writes more; the remaining time is truncated to whole milliseconds.
    if (!m_parec.waitForReadyRead(static_cast<int>(timeoutSeconds * 1000))) {
        return false;
    }
    // The readyRead signal may already consume the chunk here; the direct read afterwards picks up
    // whatever is left, possibly nothing.
    QCoreApplication::processEvents();
    readAvailable();
    return true;
}

void SoundMonitor::readAvailable() {
    m_pending.append(m_parec.readAllStandardOutput());
    // Rounds down to a multiple of 4 bytes: 10 pending bytes give 8, two samples, and 2 bytes wait
    // for the next read.
    const qsizetype whole = m_pending.size() / qsizetype(sizeof(float)) * qsizetype(sizeof(float));
    const size_t oldSize = m_samples.size();
    m_samples.resize(oldSize + static_cast<size_t>(whole) / sizeof(float));
    std::memcpy(m_samples.data() + oldSize, m_pending.constData(), static_cast<size_t>(whole));
    m_pending.remove(0, whole);
}

std::optional<qint64> SoundMonitor::firstSoundFrame(qint64 from) const {
    // A negative start is clamped to 0; a sample must be strictly above the threshold.
    for (auto i = static_cast<size_t>(std::max<qint64>(from, 0)); i < m_samples.size(); ++i) {
        if (std::fabs(m_samples[i]) > kSoundThreshold) {
            return static_cast<qint64>(i);
        }
    }
    return std::nullopt;
}

std::optional<qint64> SoundMonitor::lastSoundFrame(qint64 from) const {
    // Scans backwards from the newest sample; with no samples the index starts at -1 and the loop
    // never runs.
    for (auto i = static_cast<qint64>(m_samples.size()) - 1; i >= std::max<qint64>(from, 0); --i) {
        if (std::fabs(m_samples[static_cast<size_t>(i)]) > kSoundThreshold) {
            return i;
        }
    }
    return std::nullopt;
}

float SoundMonitor::peak(qint64 from, qint64 to) const {
    float result = 0;
    // The range is clipped to the held frames, so an empty or inverted range yields 0.
    const auto end = std::min<qint64>(to, frameCount());
    for (auto i = std::max<qint64>(from, 0); i < end; ++i) {
        result = std::max(result, std::fabs(m_samples[static_cast<size_t>(i)]));
    }
    return result;
}

double SoundMonitor::audibleSeconds(qint64 from) const {
    // Short windows: every window of a tone or of speech holds a sample above the threshold.
    constexpr qint64 kWindow = kSampleRate / 400;
    qint64 audibleWindows = 0;
    for (qint64 at = std::max<qint64>(from, 0); at < frameCount(); at += kWindow) {
        // A trailing partial window counts as a whole 120 frames when audible.
        audibleWindows += peak(at, at + kWindow) > kSoundThreshold ? 1 : 0;
    }
    // For example, 400 audible windows give 48000 frames, 1.0 s.
    return seconds(audibleWindows * kWindow);
}

} // namespace mirelo::test
