#pragma once

// Decoded audio as the PulseAudio output plays it: interleaved 32-bit float samples.
// A plain value; safe to hand between threads once built.

#include <QByteArray>

namespace mirelo {

struct PcmAudio {
    QByteArray samples; // float32, native byte order, channels interleaved
    int sampleRate = 0;
    int channelCount = 0;

    qsizetype bytesPerFrame() const { return qsizetype(sizeof(float)) * channelCount; }
    qsizetype frameCount() const { return channelCount > 0 ? samples.size() / bytesPerFrame() : 0; }
    double duration() const { return sampleRate > 0 ? double(frameCount()) / sampleRate : 0.0; }
};

} // namespace mirelo
