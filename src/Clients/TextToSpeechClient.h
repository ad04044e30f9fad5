#pragma once

// What the core needs of the reply-speech client: speak a text (returns once playback has
// started, may fail), whether it is still playing, and stopping it. ElevenLabsTTSClient is
// the real one. Threading: main thread.

#include "Support/Task.h"

#include <QString>

namespace mirelo {

class TextToSpeechClient {
public:
    virtual ~TextToSpeechClient() = default;
    virtual Task<void> speakText(QString text) = 0;
    virtual bool isPlaying() const = 0;
    virtual void stopPlayback() = 0;
};

} // namespace mirelo
