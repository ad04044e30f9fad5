#pragma once

// Records what the test sound server's output sink plays ("spk.monitor", through parec) as
// 48 kHz mono float samples. The monitor runs on the sink's clock, so a frame index is a
// point in time: frame / kSampleRate seconds after recording started.
// Threading: main thread; samples arrive through the event loop.

#include <QDeadlineTimer>
#include <QProcess>
#include <optional>
#include <vector>

namespace mirelo::test {

class SoundMonitor {
public:
    static constexpr int kSampleRate = 48000;
    // Well above the noise floor of a null sink (exact zeros) and well below any sound
    // the tests play.
    static constexpr float kSoundThreshold = 0.01f;

    SoundMonitor();
    ~SoundMonitor();
    SoundMonitor(const SoundMonitor&) = delete;
    SoundMonitor& operator=(const SoundMonitor&) = delete;

    // Starts recording and returns once samples flow.
    bool start();

    qint64 frameCount() const { return static_cast<qint64>(m_samples.size()); }
    static double seconds(qint64 frames) { return double(frames) / kSampleRate; }
    static qint64 frames(double seconds) { return static_cast<qint64>(seconds * kSampleRate); }

    // Processes events until `predicate` holds or `timeoutSeconds` of wall time have passed.
    template <typename Predicate> bool waitUntil(Predicate predicate, double timeoutSeconds = 10);
    // Records until `seconds` more of audio have arrived.
    bool recordFor(double seconds);

    std::optional<qint64> firstSoundFrame(qint64 from = 0) const;
    std::optional<qint64> lastSoundFrame(qint64 from = 0) const;
    // Largest absolute sample in [from, to).
    float peak(qint64 from, qint64 to) const;
    // How long sound was heard after `from`, in seconds: gaps of silence do not count. On a
    // loaded machine a starved stream pauses and resumes later; what was played is all heard,
    // only spread out, so this is the length of the sound itself.
    double audibleSeconds(qint64 from) const;

private:
    void readAvailable();
    bool pumpEvents(double timeoutSeconds);

    QProcess m_parec;
    QByteArray m_pending;
    std::vector<float> m_samples;
};

template <typename Predicate> bool SoundMonitor::waitUntil(Predicate predicate, double timeoutSeconds) {
    const QDeadlineTimer deadline(static_cast<qint64>(timeoutSeconds * 1000));
    while (!predicate()) {
        if (deadline.hasExpired() || !pumpEvents(double(deadline.remainingTime()) / 1000)) {
            return predicate();
        }
    }
    return true;
}

} // namespace mirelo::test
