#pragma once

// What a PulseAudioPlayer plays: interleaved 32-bit float PCM, produced on demand so that
// playback can start before a long sound has been decoded.
// Threading: made on the main thread, then used by one thread at a time (the player
// calls it with its connection's lock held).

#include <QtGlobal>

namespace mirelo {

class PcmSource {
public:
    virtual ~PcmSource() = default;

    virtual int sampleRate() const = 0;
    virtual int channelCount() const = 0;
    qsizetype bytesPerFrame() const { return qsizetype(sizeof(float)) * channelCount(); }

    // Back to the first frame.
    virtual void rewind() = 0;
    // Writes up to `frameCount` frames to `frames`; fewer only at the end, 0 after it.
    virtual qsizetype read(float* frames, qsizetype frameCount) = 0;
};

} // namespace mirelo
