#pragma once

// An AudioInput driven by the test: deliver() hands a buffer to the tap on the calling
// thread; it is unavailable, or start() fails or waits for the test, when told to.

#include "Platform/AudioInput.h"
#include "Support/PlatformError.h"
#include "Support/TaskScope.h"

#include <optional>
#include <vector>

namespace mirelo {

class FakeAudioInput final : public AudioInput {
public:
    std::optional<PlatformError> unavailableError() const override { return m_unavailable; }
    AudioFormat inputFormat() const override { return m_running ? m_format : AudioFormat{}; }
    void installTap(quint32 frameCount, TapBlock block) override {
        m_tapFrameCount = frameCount;
        m_tap = std::move(block);
    }
    void removeTap() override { m_tap = {}; }
    Task<void> start() override { return m_tasks.bind(run()); }
    Task<void> run() {
        ++m_startCount;
        if (m_startFailure) {
            throw *m_startFailure;
        }
        if (m_holdStarts) {
            auto hold = [this](Resolver<void> resolver) { m_heldStart = resolver; };
            auto held = awaitCallback<void>(std::move(hold));
            co_await held;
        }
        m_running = true;
    }
    void stop() override {
        m_running = false;
        m_heldStart.reset();
    }

    // Drive.
    void setFormat(AudioFormat format) { m_format = format; }
    void failNextStarts(std::optional<PlatformError> failure) { m_startFailure = std::move(failure); }
    void setUnavailable(std::optional<PlatformError> error) { m_unavailable = std::move(error); }
    // Starts wait until the test ends them.
    void holdStarts(bool hold) { m_holdStarts = hold; }
    void failHeldStart(const PlatformError& error) { std::exchange(m_heldStart, std::nullopt)->fail(error); }
    // Hands `interleaved` to the tap, when there is one. False without a tap.
    bool deliver(const std::vector<float>& interleaved) {
        if (!m_tap) {
            return false;
        }
        const auto frames =
            static_cast<quint32>(interleaved.size() / static_cast<size_t>(m_format.channelCount));
        m_tap(AudioPCMBuffer{m_format, interleaved.data(), frames});
        return true;
    }
    bool deliverConstant(float value, quint32 frames = 1024) {
        return deliver(std::vector<float>(static_cast<size_t>(frames) * m_format.channelCount, value));
    }

    // Inspect.
    bool isRunning() const { return m_running; }
    bool isStartHeld() const { return m_heldStart.has_value(); }
    bool hasTap() const { return static_cast<bool>(m_tap); }
    quint32 tapFrameCount() const { return m_tapFrameCount; }
    int startCount() const { return m_startCount; }

private:
    AudioFormat m_format{48000, 1};
    TapBlock m_tap;
    quint32 m_tapFrameCount = 0;
    bool m_running = false;
    int m_startCount = 0;
    std::optional<PlatformError> m_startFailure;
    std::optional<PlatformError> m_unavailable;
    bool m_holdStarts = false;
    std::optional<Resolver<void>> m_heldStart;
    TaskScope m_tasks;
};

} // namespace mirelo
