#pragma once

// The microphone on PulseAudio: records a capture source (the server's default one unless
// named) as float32 at the source's own rate and channel count, and hands the tap
// fixed-size buffers on the connection's loop thread, which is the capture thread.
// Lives on the main thread. Losing the source or the server while recording is logged once;
// the input then delivers nothing until it is stopped and started again.

#include "Platform/AudioInput.h"

#include <QString>
#include <memory>

namespace mirelo {

class PulseAudioInput final : public AudioInput {
public:
    // Empty names mean the server's default source and the session's server.
    explicit PulseAudioInput(QString sourceName = {}, QString serverAddress = {});
    ~PulseAudioInput() override;

    AudioFormat inputFormat() const override { return m_inputFormat; }
    void installTap(quint32 frameCount, TapBlock block) override;
    void removeTap() override;
    void start() override;
    void stop() override;

private:
    struct Capture;

    void swapTap(quint32 frameCount, TapBlock& block);

    QString m_sourceName;
    QString m_serverAddress;
    AudioFormat m_inputFormat;
    // Read on the capture thread with the loop lock held; changed under that lock.
    quint32 m_tapFrameCount = 0;
    TapBlock m_tap;
    std::unique_ptr<Capture> m_capture;
};

} // namespace mirelo
