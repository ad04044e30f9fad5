#include "Platform/Linux/PulseAudioInput.h"

#include "Platform/Linux/PulseConnection.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <pulse/pulseaudio.h>
#include <utility>
#include <vector>

namespace mirelo {

namespace {
constexpr double connectionTimeoutSeconds = 3.0;
}

struct PulseAudioInput::Capture {
    Capture(PulseAudioInput& owner, const QString& serverAddress)
        : owner(owner)
        , connection(serverAddress, connectionTimeoutSeconds) {}

    ~Capture() {
        PulseConnection::Lock lock(connection);
        if (stream != nullptr) {
            stopping = true;
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
    }

    // With the loop lock held.
    void sizePendingBuffer() {
        pending.assign(static_cast<size_t>(owner.m_tapFrameCount) * std::max(format.channelCount, 1), 0.0f);
        pendingFrames = 0;
    }

    static void stateChanged(pa_stream* stream, void* userdata) {
        auto* capture = static_cast<Capture*>(userdata);
        const auto state = pa_stream_get_state(stream);
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && capture->isRecording &&
            !capture->stopping) {
            capture->isRecording = false;
            logLine(QStringLiteral("❌ AudioInput: recording from %1 stopped: %2")
                        .arg(QString::fromUtf8(capture->sourceName), capture->connection.lastErrorText()));
        }
        capture->connection.signal();
    }

    static void readable(pa_stream* stream, size_t, void* userdata) {
        auto* capture = static_cast<Capture*>(userdata);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t byteCount = 0;
            if (pa_stream_peek(stream, &data, &byteCount) < 0 || byteCount == 0) {
                return;
            }
            capture->consume(static_cast<const float*>(data), byteCount / sizeof(float));
            pa_stream_drop(stream);
        }
    }

    // Regroups whatever the server hands over into buffers of the tap's size. A hole in
    // the stream (no data) counts as silence.
    void consume(const float* samples, size_t sampleCount) {
        const size_t channels = static_cast<size_t>(format.channelCount);
        if (pending.empty() || channels == 0) {
            return;
        }
        const size_t capacityFrames = pending.size() / channels;
        size_t frames = sampleCount / channels;
        while (frames > 0) {
            const size_t take = std::min(frames, capacityFrames - pendingFrames);
            float* destination = pending.data() + pendingFrames * channels;
            if (samples != nullptr) {
                std::memcpy(destination, samples, take * channels * sizeof(float));
                samples += take * channels;
            } else {
                std::fill_n(destination, take * channels, 0.0f);
            }
            pendingFrames += take;
            frames -= take;
            if (pendingFrames == capacityFrames) {
                pendingFrames = 0;
                if (owner.m_tap) {
                    owner.m_tap(AudioPCMBuffer{format, pending.data(), static_cast<quint32>(capacityFrames)});
                }
            }
        }
    }

    PulseAudioInput& owner;
    PulseConnection connection;
    pa_stream* stream = nullptr;
    QByteArray sourceName;
    AudioFormat format;
    std::vector<float> pending;
    size_t pendingFrames = 0;
    bool isRecording = false;
    bool stopping = false;
};

PulseAudioInput::PulseAudioInput(QString sourceName, QString serverAddress)
    : m_sourceName(std::move(sourceName))
    , m_serverAddress(std::move(serverAddress)) {}

PulseAudioInput::~PulseAudioInput() {
    stop();
    removeTap();
}

void PulseAudioInput::installTap(quint32 frameCount, TapBlock block) {
    swapTap(frameCount, block);
}

void PulseAudioInput::removeTap() {
    TapBlock none;
    swapTap(m_tapFrameCount, none);
}

// While capturing, the capture thread reads the tap under the loop lock, so the swap takes
// it too. The previous tap comes back in `block` and is destroyed by the caller, outside
// the lock.
void PulseAudioInput::swapTap(quint32 frameCount, TapBlock& block) {
    std::optional<PulseConnection::Lock> lock;
    if (m_capture) {
        lock.emplace(m_capture->connection);
    }
    std::swap(m_tap, block);
    m_tapFrameCount = frameCount;
    if (m_capture) {
        m_capture->sizePendingBuffer();
    }
}

void PulseAudioInput::start() {
    if (m_capture) {
        return;
    }
    auto capture = std::make_unique<Capture>(*this, m_serverAddress);
    const auto source = capture->connection.findSource(m_sourceName);
    if (!source) {
        throw PlatformError(
            PulseConnection::errorDomain, -3,
            m_sourceName.isEmpty()
                ? QStringLiteral("there is no microphone: the sound server has no capture source")
                : QStringLiteral("there is no capture source named %1").arg(m_sourceName));
    }
    capture->sourceName = source->name;
    capture->format = source->format;

    PulseConnection::Lock lock(capture->connection);
    capture->sizePendingBuffer();
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(source->format.sampleRate),
                                      static_cast<uint8_t>(source->format.channelCount)};
    capture->stream =
        pa_stream_new(capture->connection.context(), "Mirelo microphone", &sampleFormat, nullptr);
    if (capture->stream == nullptr) {
        throw PlatformError(PulseConnection::errorDomain, -4,
                            QStringLiteral("couldn't record from %1: %2")
                                .arg(QString::fromUtf8(source->name), capture->connection.lastErrorText()));
    }
    pa_stream_set_state_callback(capture->stream, Capture::stateChanged, capture.get());
    pa_stream_set_read_callback(capture->stream, Capture::readable, capture.get());
    // Fragments of one tap buffer keep the latency near one buffer.
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.fragsize = static_cast<uint32_t>(std::max<quint32>(m_tapFrameCount, 1024) * sizeof(float) *
                                                static_cast<uint32_t>(source->format.channelCount));
    bool ready = false;
    bool answered = true;
    // Pinned to its source: when the source goes away the recording fails and says so,
    // rather than carrying on silently from another microphone.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(capture->stream, source->name.constData(), &attributes, flags) >= 0) {
        answered = capture->connection.waitLocked([&] {
            const auto state = pa_stream_get_state(capture->stream);
            ready = state == PA_STREAM_READY;
            return ready || !PA_STREAM_IS_GOOD(state);
        });
    }
    if (!ready) {
        throw PlatformError(
            PulseConnection::errorDomain, answered ? -4 : -2,
            answered ? QStringLiteral("couldn't record from %1: %2")
                           .arg(QString::fromUtf8(source->name), capture->connection.lastErrorText())
                     : QStringLiteral("the sound server did not start recording within %1 s")
                           .arg(connectionTimeoutSeconds));
    }
    capture->isRecording = true;
    m_inputFormat = capture->format;
    m_capture = std::move(capture);
}

void PulseAudioInput::stop() {
    m_capture.reset();
}

} // namespace mirelo
