#pragma once

// A reply-speech client that records what it was asked to speak. It starts "playing" at
// once, fails with a chosen error, or waits until the test lets playback start; a wait
// cancelled by the calling task ends with CancellationError. Main thread.

#include "Clients/TextToSpeechClient.h"
#include "Support/PlatformError.h"

#include <QStringList>
#include <optional>

namespace mirelo::fakes {

class FakeTextToSpeechClient final : public TextToSpeechClient {
public:
    enum class Mode { startsAtOnce, fails, waitsForStart };

    Task<void> speakText(QString text) override {
        spokenTexts.append(text);
        if (mode == Mode::fails) {
            throw failure;
        }
        if (mode == Mode::waitsForStart) {
            co_await awaitCallback<void>([this](Resolver<void> resolver) { m_pendingStart = resolver; },
                                         [this] { ++cancelledCount; });
        }
        playing = true;
    }
    bool isPlaying() const override { return playing; }
    void stopPlayback() override {
        ++stopCount;
        playing = false;
    }

    bool isWaitingForStart() const { return m_pendingStart && !m_pendingStart->isSettled(); }
    void startPlayback() {
        if (m_pendingStart) {
            m_pendingStart->resolve();
        }
    }

    Mode mode = Mode::startsAtOnce;
    PlatformError failure{QStringLiteral("ElevenLabsTTS"), 500, QStringLiteral("TTS API error (500): boom")};
    QStringList spokenTexts;
    bool playing = false;
    int stopCount = 0;
    int cancelledCount = 0;

private:
    std::optional<Resolver<void>> m_pendingStart;
};

} // namespace mirelo::fakes
