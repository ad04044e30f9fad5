#pragma once

// The shape of captured audio: frames per second and samples per frame. A plain value.

namespace mirelo {

struct AudioFormat {
    double sampleRate = 0;
    int channelCount = 0;

    bool isValid() const { return sampleRate > 0 && channelCount > 0; }
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

} // namespace mirelo
