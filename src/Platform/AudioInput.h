#pragma once

// The microphone: the default capture source, recorded as float32 at the source's own rate
// and channel count, handed to a tap in buffers of a fixed number of frames.
// Lives on the main thread; the tap runs on the input's capture thread and never after
// removeTap() or stop() has returned.

#include "Audio/AudioFormat.h"
#include "Audio/AudioPCMBuffer.h"
#include "Support/PlatformError.h"
#include "Support/Task.h"

#include <functional>
#include <optional>

namespace mirelo {

class AudioInput {
public:
    using TapBlock = std::function<void(const AudioPCMBuffer&)>;

    virtual ~AudioInput() = default;

    // Why recording cannot start now (its library missing, no sound server, no capture
    // source), as far as is known without waiting; nothing when it may. Answers at once.
    virtual std::optional<PlatformError> unavailableError() const = 0;
    // The format buffers arrive in; invalid until capture has started.
    virtual AudioFormat inputFormat() const = 0;
    // Hands the capture to `block` in buffers of `frameCount` frames, replacing any tap.
    virtual void installTap(quint32 frameCount, TapBlock block) = 0;
    // When it returns, the tap is not running and never runs again; the block is
    // destroyed on the calling thread. Harmless without a tap.
    virtual void removeTap() = 0;
    // Starts capturing without blocking the calling thread; ends once buffers can flow.
    // Fails with PlatformError when there is no sound server or no capture source, or when
    // the server has not started the recording within a few seconds of the clock. stop(), or
    // cancelling the waiting task, ends a start under way as cancelled, leaving nothing
    // running. Nothing to do while running or starting.
    virtual Task<void> start() = 0;
    // Stops capturing, or a start under way. Harmless when not running.
    virtual void stop() = 0;
};

} // namespace mirelo
