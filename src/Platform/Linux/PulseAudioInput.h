#pragma once

// The microphone on PulseAudio: records a capture source (the server's default one unless
// named) as float32 at the source's own rate and channel count, and hands the tap
// fixed-size buffers on the recording's loop thread, which is the capture thread.
// Lives on the main thread, which never waits for the server: a start connects, looks up the
// source and starts the stream on the loop thread and is bounded on the clock.
// Losing the source or the server while recording is logged once; the input then delivers
// nothing until it is stopped and started again.
// Whether there is a microphone at all is learnt from the server's notices about sources, on
// a connection of its own, and kept: unavailableError() answers from it without asking the
// server. Watching (and libpulse, opened on first use) starts with startWatching() or the
// first unavailableError(). Nothing is called back after destruction.

#include "Platform/AudioInput.h"
#include "Support/TaskScope.h"

#include <QString>
#include <memory>

namespace mirelo {

class PulseAudioInput final : public AudioInput {
public:
    // How long the server may take to start a recording.
    static constexpr double startTimeoutSeconds = 3.0;

    // Empty names mean the server's default source and the session's server.
    explicit PulseAudioInput(QString sourceName = {}, QString serverAddress = {});
    ~PulseAudioInput() override;

    // Starts watching the server's sources now, so that the first press finds the answer
    // known. Until this or unavailableError(), nothing of the sound server is loaded or asked.
    void startWatching();

    std::optional<PlatformError> unavailableError() const override;
    AudioFormat inputFormat() const override { return m_inputFormat; }
    void installTap(quint32 frameCount, TapBlock block) override;
    void removeTap() override;
    Task<void> start() override;
    void stop() override;

private:
    struct Capture;
    struct SourceWatch;

    Task<void> startCapture();
    void swapTap(quint32 frameCount, TapBlock& block);
    SourceWatch& watch() const;

    QString m_sourceName;
    QString m_serverAddress;
    AudioFormat m_inputFormat;
    // Read on the capture thread with the loop lock held; changed under that lock.
    quint32 m_tapFrameCount = 0;
    TapBlock m_tap;
    mutable std::unique_ptr<SourceWatch> m_watch;
    // Starting or recording.
    std::unique_ptr<Capture> m_capture;
    // The start under way; its failure is the caller's to report.
    TaskScope m_start;
};

} // namespace mirelo
