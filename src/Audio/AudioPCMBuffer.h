#pragma once

// One captured buffer: float32 samples, interleaved frame by frame, in `format`. It does
// not own the samples: it is valid only during the call that hands it over, on whatever
// thread that call runs.

#include "Audio/AudioFormat.h"

#include <QtGlobal>

namespace mirelo {

struct AudioPCMBuffer {
    AudioFormat format;
    // Null when the buffer carries no float samples.
    const float* floatData = nullptr;
    quint32 frameLength = 0;

    float sample(quint32 frame, int channel) const {
        return floatData[static_cast<qsizetype>(frame) * format.channelCount + channel];
    }
};

} // namespace mirelo
