/*
 * Plays a PcmSource through one PulseAudio playback stream. play() builds the stream under the
 * connection's lock. The loop thread's write callback then pulls float frames from the source
 * until a read comes back short, and asks for a drain, whose completion releases the stream.
 * Playback holds everything both threads touch. stop() and destruction release the stream under
 * the same lock, so no callback runs against freed state.
 */
#include "Platform/Linux/PulseAudioPlayer.h"

#include "Platform/Linux/PulseConnection.h"

#include <algorithm>
#include <atomic>
#include <pulse/pulseaudio.h>

namespace mirelo {

namespace {

// Small enough that a new stream sounds within a few tens of milliseconds of its first
// write, large enough not to underrun on a busy machine.
constexpr pa_usec_t kTargetLatency = 40 * PA_USEC_PER_MSEC;

pa_cvolume streamVolume(double linear, int channelCount) {
    pa_cvolume volume;
    pa_cvolume_set(&volume, static_cast<unsigned>(channelCount), pa_sw_volume_from_linear(linear));
    return volume;
}

} // namespace

// Shared between the main thread and the loop thread; the fields without an atomic are
// touched only with the connection's lock held.
struct PulseAudioPlayer::Playback {
    std::shared_ptr<PulseConnection> connection;
    std::unique_ptr<PcmSource> source;
    bool sourceEnded = false;
    pa_stream* stream = nullptr;
    pa_operation* drain = nullptr;
    std::atomic<bool> playing{false};
    std::atomic<double> volume{1.0};

    // Only a ready stream has a sink input index. Changes made earlier reach the stream through
    // the volume passed at connect and through stateChanged on READY. The operation is
    // unreferenced without waiting for its result.
    void applyVolume() const {
        if (stream == nullptr || pa_stream_get_state(stream) != PA_STREAM_READY) {
            return;
        }
        const pa_cvolume value = streamVolume(volume.load(), source->channelCount());
        pa_operation* operation = pa_context_set_sink_input_volume(
            pa_stream_get_context(stream), pa_stream_get_index(stream), &value, nullptr, nullptr);
        if (operation != nullptr) {
            pa_operation_unref(operation);
        }
    }

    // A pending drain is cancelled first so drained() can't act on a stream that is gone, and the
    // callbacks are cleared before disconnecting so none reach this object afterwards.
    // discardQueued flushes sound the server still holds, so a stop is heard at once. The drained
    // path passes false because nothing is left to discard.
    void release(bool discardQueued) {
        if (drain != nullptr) {
            pa_operation_cancel(drain);
            pa_operation_unref(drain);
            drain = nullptr;
        }
        if (stream != nullptr) {
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            if (discardQueued && pa_stream_get_state(stream) == PA_STREAM_READY) {
                if (pa_operation* flush = pa_stream_flush(stream, nullptr, nullptr)) {
                    pa_operation_unref(flush);
                }
            }
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        playing = false;
    }

    static void writeRequested(pa_stream* stream, size_t length, void* userData) {
        auto* self = static_cast<Playback*>(userData);
        const auto frameBytes = static_cast<size_t>(self->source->bytesPerFrame());
        // Rounds the server's request down to whole frames. For example, 1003 bytes for stereo
        // float32 (8 bytes a frame) becomes 125 frames, or 1000 bytes. A request below one frame
        // writes nothing.
        size_t wanted = length / frameBytes * frameBytes;
        while (wanted > 0 && !self->sourceEnded) {
            void* buffer = nullptr;
            size_t size = wanted;
            // The server may hand back a smaller buffer than asked for, so each pass writes at
            // most size bytes and loops for the rest.
            if (pa_stream_begin_write(stream, &buffer, &size) < 0 || buffer == nullptr) {
                return;
            }
            const auto frameCount = static_cast<qsizetype>(std::min(size, wanted) / frameBytes);
            if (frameCount == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            const qsizetype produced = self->source->read(static_cast<float*>(buffer), frameCount);
            // A short read marks the end of the source, and the loop stops after writing whatever
            // was produced.
            self->sourceEnded = produced < frameCount;
            if (produced > 0) {
                pa_stream_write(stream, buffer, static_cast<size_t>(produced) * frameBytes, nullptr, 0,
                                PA_SEEK_RELATIVE);
            } else {
                pa_stream_cancel_write(stream);
            }
            wanted -= static_cast<size_t>(produced) * frameBytes;
        }
        // Only one drain is requested per ending. The pointer stays set until drained() or
        // release() clears it.
        if (self->sourceEnded && self->drain == nullptr) {
            // Draining also starts a stream whose whole sound is shorter than its prebuffer.
            self->drain = pa_stream_drain(stream, &Playback::drained, self);
        }
    }

    static void drained(pa_stream* /*stream*/, int success, void* userData) {
        auto* self = static_cast<Playback*>(userData);
        pa_operation_unref(self->drain);
        self->drain = nullptr;
        // On a failed drain the stream is kept. Only a successful drain releases it, which is how
        // isPlaying() turns false at the natural end.
        if (success == 0) {
            return;
        }
        self->release(false);
    }

    static void stateChanged(pa_stream* stream, void* userData) {
        auto* self = static_cast<Playback*>(userData);
        switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            // A volume set while the stream was connecting.
            self->applyVolume();
            break;
        // The stream is not released here; the next play() or stop() releases it.
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            self->playing = false;
            break;
        default:
            break;
        }
    }
};

PulseAudioPlayer::PulseAudioPlayer(std::shared_ptr<PulseConnection> connection,
                                   std::unique_ptr<PcmSource> source)
    : m_playback(std::make_unique<Playback>()) {
    m_playback->connection = std::move(connection);
    m_playback->source = std::move(source);
}

PulseAudioPlayer::~PulseAudioPlayer() {
    stop();
}

bool PulseAudioPlayer::play() {
    Playback& playback = *m_playback;
    PulseConnection::Lock lock(*playback.connection);
    // A player that is still playing keeps its stream. Any other state, including a finished or
    // failed stream, is released, and playback restarts from the beginning of the source.
    if (playback.stream != nullptr && playback.playing) {
        return true;
    }
    playback.release(true);
    playback.source->rewind();
    playback.sourceEnded = false;
    // readyContextOrLog logs a connection failure only once until a connection succeeds again, so
    // repeated presses don't flood the log.
    pa_context* context =
        playback.connection->readyContextOrLog(QStringLiteral("⚠️ Audio output unavailable: "));
    if (context == nullptr) {
        return false;
    }
    // Native-endian float32 at the source's own rate and channel count, so the source's frames are
    // written without conversion.
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE,
                                      static_cast<uint32_t>(playback.source->sampleRate()),
                                      static_cast<uint8_t>(playback.source->channelCount())};
    playback.stream = pa_stream_new(context, "Mirelo playback", &sampleFormat, nullptr);
    if (playback.stream == nullptr) {
        return false;
    }
    pa_stream_set_write_callback(playback.stream, &Playback::writeRequested, &playback);
    pa_stream_set_state_callback(playback.stream, &Playback::stateChanged, &playback);
    // Only the target length is set, to 40 ms worth of bytes; -1 leaves the other sizes to the
    // server. For example, at 48 kHz stereo float32 this is 1920 frames × 8 bytes = 15360 bytes.
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatency, &sampleFormat));
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(-1);
    const pa_cvolume volume = streamVolume(playback.volume.load(), playback.source->channelCount());
    // The current volume is passed at connect so the first samples already play at it.
    if (pa_stream_connect_playback(playback.stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY, &volume,
                                   nullptr) < 0) {
        playback.release(false);
        return false;
    }
    // playing turns true as soon as the connect is issued, before the stream is ready.
    // stateChanged turns it false if the stream then fails.
    playback.playing = true;
    return true;
}

void PulseAudioPlayer::stop() {
    Playback& playback = *m_playback;
    PulseConnection::Lock lock(*playback.connection);
    playback.release(true);
}

bool PulseAudioPlayer::isPlaying() const {
    return m_playback->playing;
}

double PulseAudioPlayer::volume() const {
    return m_playback->volume;
}

void PulseAudioPlayer::setVolume(double volume) {
    Playback& playback = *m_playback;
    // The clamped value is stored before taking the lock, so a stream that becomes ready in the
    // meantime picks it up in stateChanged.
    playback.volume = std::clamp(volume, 0.0, 1.0);
    PulseConnection::Lock lock(*playback.connection);
    playback.applyVolume();
}

} // namespace mirelo
