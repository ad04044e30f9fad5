#pragma once

// The system voice on Linux: libespeak-ng's default voice, played through the program's
// audio output. speak() returns at once: the line is synthesized on a thread of its own
// (the library keeps global state, so every call into it is made there, one at a time)
// and starts playing as soon as it is ready, beside any line still playing.
// Threading: main thread. Destroying the synthesizer silences what it is still saying and
// waits for nothing: a line still being synthesized then is dropped, and lines not yet begun
// are never synthesized. stop() silences it the same way and leaves it ready for the next line.

#include "Platform/Linux/PulseAudioOutput.h"
#include "Platform/SpeechSynthesizer.h"
#include "Support/Executor.h"
#include "Support/LifetimeGuard.h"

#include <memory>
#include <optional>
#include <vector>

namespace mirelo {

class EspeakSpeechSynthesizer final : public SpeechSynthesizer {
public:
    // `output` must outlive the synthesizer.
    explicit EspeakSpeechSynthesizer(PulseAudioOutput& output);
    ~EspeakSpeechSynthesizer() override;

    void speak(const QString& text) override;
    void stop() override;

private:
    void startLine(std::vector<float> samples, int sampleRate);

    PulseAudioOutput& m_output;
    std::vector<std::unique_ptr<PulseAudioPlayer>> m_lines;
    Executor m_synthesis{QStringLiteral("mirelo.speech-synthesis")};
    // The lines asked for since the last stop() are played only while it lives: stop()
    // makes a new one, as destruction ends it.
    std::optional<LifetimeGuard> m_lifetime{std::in_place};
};

} // namespace mirelo
