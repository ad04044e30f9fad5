#pragma once

// The system's speech synthesizer: speaks a line in the system voice through the audio
// output. speak() returns at once; speaking goes on in the background and a new line does
// not wait for the previous one. stop() silences every line asked for so far, those not yet
// heard included; a line asked for afterwards is spoken. Threading: main thread.

#include <QString>

namespace mirelo {

class SpeechSynthesizer {
public:
    virtual ~SpeechSynthesizer() = default;
    virtual void speak(const QString& text) = 0;
    virtual void stop() = 0;
};

} // namespace mirelo
