/*
 * Records microphone audio from a PulseAudio source and regroups it into buffers of the tap's
 * size, and separately tracks whether the server has a usable capture source. start() creates a
 * Capture on its own loop. Its begin() connects a context, looks up the source, then connects a
 * record stream; the first of stream readiness, a failure or the deadline settles the start on the
 * main thread. The read callback hands full buffers to the tap under the loop lock, which
 * swapTap() also takes. SourceWatch, built lazily, subscribes to source and server changes to
 * answer unavailableError() and retries every three seconds while no server is reachable.
 */
#include "Platform/Linux/PulseAudioInput.h"

#include "Platform/Linux/DeferredLibraries.h"
#include "Platform/Linux/PulseConnection.h"
#include "Support/Log.h"
#include "Support/NetworkRequest.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstring>
#include <optional>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <utility>
#include <vector>

namespace mirelo {

namespace {

// The server's alias for its default source, used when no source name is configured.
const QByteArray defaultSourceName = QByteArrayLiteral("@DEFAULT_SOURCE@");
// While there is no sound server the watch looks again this often: a server started later
// is found before the next press, at a wake-up rare enough for a program at rest.
constexpr double serverRetrySeconds = 3.0;

// Every error here shares PulseConnection's domain. The codes are -1 for the library or the
// server, -2 for the start timeout, -3 for no capture source and -4 for a stream that cannot
// record.
PlatformError inputError(int code, const QString& description) {
    return PlatformError(PulseConnection::errorDomain, code, description);
}

std::optional<PlatformError> libraryError() {
    if (const auto problem = pulseLibrary().problem()) {
        return inputError(-1, *problem);
    }
    return std::nullopt;
}

// An empty name means the default source was asked for, so the message says there is no microphone
// at all.
PlatformError noCaptureSourceError(const QString& sourceName) {
    return inputError(-3, sourceName.isEmpty()
                              ? QStringLiteral("there is no microphone: the sound server has no capture source")
                              : QStringLiteral("there is no capture source named %1").arg(sourceName));
}

QString contextErrorText(pa_context* context) {
    return QString::fromUtf8(pa_strerror(pa_context_errno(context)));
}

// Clears both callbacks first, so nothing calls back into an owner being torn down. It then
// disconnects, drops the reference and nulls the caller's pointer.
void dropContext(pa_context*& context) {
    if (context == nullptr) {
        return;
    }
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

} // namespace

// One recording, from connecting to the server to its end, on a loop of its own. Everything
// but construction, begin() and destruction runs on the loop thread with the loop lock held.
struct PulseAudioInput::Capture {
    Capture(PulseAudioInput& owner, const QString& serverAddress, const QString& source)
        : owner(owner)
        , connection(serverAddress, startTimeoutSeconds)
        , serverAddress(serverAddress.toUtf8())
        , requestedSource(source)
        , sourceName(source.isEmpty() ? defaultSourceName : source.toUtf8()) {}

    // The lock keeps the loop thread out of every callback while the stream and context are torn
    // down. `stopping` silences reportLost() for any failure this teardown causes.
    ~Capture() {
        PulseConnection::Lock lock(connection);
        stopping = true;
        if (stream != nullptr) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        dropContext(context);
    }

    // Main thread: starts connecting; the outcome settles `resolver` on the main thread.
    void begin(Resolver<void> resolver) {
        // Stored first, because finish() reads it even on the early failures below.
        started = std::move(resolver);
        // No lock is taken on this path, since without a loop there is no loop thread to keep out.
        if (connection.mainloop() == nullptr) {
            finish(inputError(-1, QStringLiteral("couldn't start the sound server's event loop")));
            return;
        }
        PulseConnection::Lock lock(connection);
        context = pa_context_new(pa_threaded_mainloop_get_api(connection.mainloop()), "Mirelo");
        if (context == nullptr) {
            finish(inputError(-1, QStringLiteral("couldn't create a sound server connection")));
            return;
        }
        pa_context_set_state_callback(context, contextChanged, this);
        // An empty address means the default server. On success, contextChanged drives every next
        // step on the loop thread.
        if (pa_context_connect(context, serverAddress.isEmpty() ? nullptr : serverAddress.constData(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            finish(unreachable());
        }
    }

    // Hands the start's outcome to the main thread, once.
    void finish(std::optional<PlatformError> failure) {
        // Only the first outcome settles the start. Later ones, such as a stream failing after it
        // was ready, are ignored.
        if (hasFinished) {
            return;
        }
        hasFinished = true;
        // Queued to the application object, so the resolver is settled on the main thread
        // whichever thread calls finish(). The block captures its own copies and never touches the
        // Capture.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [resolver = *started, failure = std::move(failure)] {
                if (failure) {
                    resolver.fail(*failure);
                } else {
                    resolver.resolve();
                }
            },
            Qt::QueuedConnection);
    }

    PlatformError unreachable() const {
        return inputError(-1, QStringLiteral("couldn't reach the sound server: %1").arg(contextErrorText(context)));
    }

    void sizePendingBuffer() {
        // One tap buffer of interleaved samples: for example, 1024 frames of stereo is 2048
        // floats. At least one channel is assumed so a buffer is sized even before the format is
        // known. Any partly filled group is dropped.
        pending.assign(static_cast<size_t>(owner.m_tapFrameCount) * std::max(format.channelCount, 1), 0.0f);
        pendingFrames = 0;
    }

    static void contextChanged(pa_context* context, void* userdata) {
        auto* capture = static_cast<Capture*>(userdata);
        const auto state = pa_context_get_state(context);
        // Once the context is ready, the source is looked up, and the rest happens in
        // sourceInfoArrived().
        if (state == PA_CONTEXT_READY) {
            if (pa_operation* operation = pa_context_get_source_info_by_name(
                    context, capture->sourceName.constData(), sourceInfoArrived, capture)) {
                pa_operation_unref(operation);
            } else {
                capture->finish(capture->unreachable());
            }
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            // A failed context settles the start if it is still open, and ends a recording already
            // under way.
            capture->finish(capture->unreachable());
            capture->reportLost();
        }
    }

    // Ends with a call with `eol` set (negative when there is no such source).
    static void sourceInfoArrived(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* capture = static_cast<Capture*>(userdata);
        // The entry gives the source's real name and its native rate and channel count, which the
        // stream then records with.
        if (eol == 0 && info != nullptr) {
            capture->recordedSource = QByteArray(info->name);
            capture->format = AudioFormat{static_cast<double>(info->sample_spec.rate), info->sample_spec.channels};
            return;
        }
        // The list ended without an entry, so the named or default source does not exist.
        if (capture->recordedSource.isEmpty()) {
            capture->finish(noCaptureSourceError(capture->requestedSource));
            return;
        }
        capture->connectStream();
    }

    void connectStream() {
        // Sized again now that the channel count is known.
        sizePendingBuffer();
        const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(format.sampleRate),
                                          static_cast<uint8_t>(format.channelCount)};
        stream = pa_stream_new(context, "Mirelo microphone", &sampleFormat, nullptr);
        if (stream == nullptr) {
            finish(cannotRecord());
            return;
        }
        pa_stream_set_state_callback(stream, streamChanged, this);
        pa_stream_set_read_callback(stream, readable, this);
        // Fragments of one tap buffer keep the latency near one buffer.
        pa_buffer_attr attributes;
        // Setting every byte to 0xff makes each uint32 field (uint32_t)-1, PulseAudio's marker for
        // "server default". Only fragsize is then set.
        std::memset(&attributes, 0xff, sizeof attributes);
        // Fragment size in bytes, at least 1024 frames. For example, a 4800-frame stereo tap asks
        // for 4800 × 4 × 2 = 38400 bytes.
        attributes.fragsize = static_cast<uint32_t>(std::max<quint32>(owner.m_tapFrameCount, 1024) *
                                                    sizeof(float) * static_cast<uint32_t>(format.channelCount));
        // Pinned to its source: when the source goes away the recording fails and says so,
        // rather than carrying on silently from another microphone.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        // Records from the resolved name rather than the default alias, so that with
        // PA_STREAM_DONT_MOVE the stream stays on the source that was looked up.
        if (pa_stream_connect_record(stream, recordedSource.constData(), &attributes, flags) < 0) {
            finish(cannotRecord());
        }
    }

    PlatformError cannotRecord() const {
        return inputError(-4, QStringLiteral("couldn't record from %1: %2")
                                  .arg(QString::fromUtf8(recordedSource), contextErrorText(context)));
    }

    // Once recording, a failure is the end of it, said once.
    void reportLost() {
        if (!isRecording || stopping) {
            return;
        }
        isRecording = false;
        logLine(QStringLiteral("❌ AudioInput: recording from %1 stopped: %2")
                    .arg(QString::fromUtf8(recordedSource), contextErrorText(context)));
    }

    static void streamChanged(pa_stream* stream, void* userdata) {
        auto* capture = static_cast<Capture*>(userdata);
        const auto state = pa_stream_get_state(stream);
        // READY counts only while the start is still unsettled.
        if (state == PA_STREAM_READY && !capture->hasFinished) {
            capture->isRecording = true;
            capture->finish(std::nullopt);
        } else if (!PA_STREAM_IS_GOOD(state)) {
            capture->finish(capture->cannotRecord());
            capture->reportLost();
        }
    }

    static void readable(pa_stream* stream, size_t, void* userdata) {
        auto* capture = static_cast<Capture*>(userdata);
        // Drains everything readable in one callback, pairing each peek with a drop.
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t byteCount = 0;
            // A null `data` with a non-zero size is a hole and reaches consume() as silence. Zero
            // bytes means nothing is left, and no drop is due.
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
        // Nothing is filled until sizePendingBuffer() has run with a known channel count.
        if (pending.empty() || channels == 0) {
            return;
        }
        const size_t capacityFrames = pending.size() / channels;
        size_t frames = sampleCount / channels;
        while (frames > 0) {
            // Fills only the room left. For example, with capacity 1024 and 1000 frames pending,
            // 100 arriving frames give 24 to finish a buffer, which is delivered, and the next
            // buffer starts with 76.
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
                // The same buffer is refilled for the next group, so the tap has to copy whatever
                // it keeps before it returns.
                pendingFrames = 0;
                if (owner.m_tap) {
                    owner.m_tap(AudioPCMBuffer{format, pending.data(), static_cast<quint32>(capacityFrames)});
                }
            }
        }
    }

    PulseAudioInput& owner;
    // Only its loop and lock: the context here is connected without waiting.
    PulseConnection connection;
    const QByteArray serverAddress;
    const QString requestedSource;
    const QByteArray sourceName;
    // Set by begin(); finish() and the start deadline settle it.
    std::optional<Resolver<void>> started;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    // The source's actual name, set by the lookup. It stays empty until then, which is how
    // sourceInfoArrived() tells that none was found.
    QByteArray recordedSource;
    AudioFormat format;
    std::vector<float> pending;
    size_t pendingFrames = 0;
    bool hasFinished = false;
    bool isRecording = false;
    bool stopping = false;
};

// Whether the server has a microphone, kept from its notices. Everything but construction,
// destruction and unavailableError() runs on the loop thread, with the loop lock held.
struct PulseAudioInput::SourceWatch {
    // `unknown` holds until the first answer. `noServer` holds while connecting fails.
    // `noCaptureSource` means the source is missing or is an output's monitor.
    enum class Answer { unknown, noServer, noCaptureSource, available };

    SourceWatch(const QString& server, const QString& source)
        : connection(server, startTimeoutSeconds)
        , serverAddress(server.toUtf8())
        , requestedSource(source)
        , sourceName(source.isEmpty() ? defaultSourceName : source.toUtf8()) {
        // Without a loop the answer stays unknown, so unavailableError() reports nothing.
        if (connection.mainloop() != nullptr) {
            PulseConnection::Lock lock(connection);
            connect();
        }
    }

    ~SourceWatch() {
        PulseConnection::Lock lock(connection);
        cancelRetry();
        dropContext(context);
    }

    // Called on the caller's thread. The lock keeps the loop thread from changing `answer` or
    // `serverProblem` during the read.
    std::optional<PlatformError> unavailableError() {
        PulseConnection::Lock lock(connection);
        switch (answer) {
        case Answer::noServer:
            return inputError(-1, QStringLiteral("there is no sound server: %1").arg(serverProblem));
        case Answer::noCaptureSource:
            return noCaptureSourceError(requestedSource);
        case Answer::unknown:
        case Answer::available:
            break;
        }
        return std::nullopt;
    }

    // Starts connecting; the state callback takes it from there. What was known stays until
    // the server answers.
    void connect() {
        // The previous context, if any, is dropped before a new one is made.
        dropContext(context);
        context = pa_context_new(pa_threaded_mainloop_get_api(connection.mainloop()), "Mirelo");
        if (context == nullptr) {
            return;
        }
        pa_context_set_state_callback(context, stateChanged, this);
        if (pa_context_connect(context, serverAddress.isEmpty() ? nullptr : serverAddress.constData(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            noServer();
        }
    }

    void noServer() {
        answer = Answer::noServer;
        serverProblem = contextErrorText(context);
        // At most one retry timer is pending at a time.
        if (retry == nullptr) {
            retry = pa_context_rttime_new(context,
                                          pa_rtclock_now() + static_cast<pa_usec_t>(serverRetrySeconds * PA_USEC_PER_SEC),
                                          retryDue, this);
        }
    }

    void cancelRetry() {
        if (retry != nullptr) {
            pa_threaded_mainloop_get_api(connection.mainloop())->time_free(retry);
            retry = nullptr;
        }
    }

    static void retryDue(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* watch = static_cast<SourceWatch*>(userdata);
        // Cleared before reconnecting, so the next noServer() can arm a fresh timer on the new
        // context.
        watch->cancelRetry();
        watch->connect();
    }

    void lookUpSource() {
        if (pa_operation* operation =
                pa_context_get_source_info_by_name(context, sourceName.constData(), sourceInfoArrived, this)) {
            pa_operation_unref(operation);
        }
    }

    static void stateChanged(pa_context* context, void* userdata) {
        auto* watch = static_cast<SourceWatch*>(userdata);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            // The subscription keeps the answer current, since each source or server event
            // triggers a fresh lookup.
            pa_context_set_subscribe_callback(context, sourcesChanged, watch);
            // A new default source is a server change.
            if (pa_operation* operation = pa_context_subscribe(
                    context,
                    static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
                    nullptr, nullptr)) {
                pa_operation_unref(operation);
            }
            watch->lookUpSource();
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            watch->noServer();
        }
    }

    static void sourcesChanged(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
        static_cast<SourceWatch*>(userdata)->lookUpSource();
    }

    // Lookups are answered in order: each ends with a call with `eol` set (negative when
    // there is no such source). The monitor of an output is no microphone.
    static void sourceInfoArrived(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* watch = static_cast<SourceWatch*>(userdata);
        if (eol == 0 && info != nullptr) {
            // Notes whether the entry is a real input. The verdict is only set when the list ends.
            watch->foundCapture = info->monitor_of_sink == PA_INVALID_INDEX;
            return;
        }
        // A positive eol is a normal end; a negative one is an error such as "no such source". A
        // source that exists but is a monitor also ends as noCaptureSource.
        watch->answer = eol > 0 && watch->foundCapture ? Answer::available : Answer::noCaptureSource;
        // Reset so the next lookup starts from "no capture found".
        watch->foundCapture = false;
    }

    // Only its loop and lock.
    PulseConnection connection;
    const QByteArray serverAddress;
    const QString requestedSource;
    const QByteArray sourceName;
    pa_context* context = nullptr;
    pa_time_event* retry = nullptr;
    Answer answer = Answer::unknown;
    QString serverProblem;
    bool foundCapture = false;
};

PulseAudioInput::PulseAudioInput(QString sourceName, QString serverAddress)
    : m_sourceName(std::move(sourceName))
    , m_serverAddress(std::move(serverAddress)) {}

PulseAudioInput::~PulseAudioInput() {
    // stop() runs first, so no capture can call the tap while it is being removed.
    stop();
    removeTap();
}

void PulseAudioInput::startWatching() {
    // The watch is built only when the library loads, so a missing library never starts a loop.
    if (!libraryError()) {
        watch();
    }
}

PulseAudioInput::SourceWatch& PulseAudioInput::watch() const {
    if (!m_watch) {
        // Built on first use, so unavailableError() starts watching even when startWatching() was
        // never called.
        m_watch = std::make_unique<SourceWatch>(m_serverAddress, m_sourceName);
    }
    return *m_watch;
}

std::optional<PlatformError> PulseAudioInput::unavailableError() const {
    // A missing library is reported before any watch is built.
    if (auto error = libraryError()) {
        return error;
    }
    return watch().unavailableError();
}

void PulseAudioInput::installTap(quint32 frameCount, TapBlock block) {
    swapTap(frameCount, block);
}

void PulseAudioInput::removeTap() {
    // The old tap comes back in `none` and is destroyed when this method returns, after swapTap()
    // has released the lock.
    TapBlock none;
    swapTap(m_tapFrameCount, none);
}

// While capturing, the capture thread reads the tap under the loop lock, so the swap takes
// it too. The previous tap comes back in `block` and is destroyed by the caller, outside
// the lock.
void PulseAudioInput::swapTap(quint32 frameCount, TapBlock& block) {
    // Locked only while a Capture exists, since only then does the loop thread read the tap.
    std::optional<PulseConnection::Lock> lock;
    if (m_capture) {
        lock.emplace(m_capture->connection);
    }
    std::swap(m_tap, block);
    m_tapFrameCount = frameCount;
    if (m_capture) {
        // Resizing drops any partly filled group, so the next buffer starts fresh at the new size.
        m_capture->sizePendingBuffer();
    }
}

Task<void> PulseAudioInput::start() {
    if (m_capture) {
        // While a Capture exists, even one still starting, start() completes at once.
        return []() -> Task<void> { co_return; }();
    }
    return m_start.bind(startCapture());
}

Task<void> PulseAudioInput::startCapture() {
    if (auto error = libraryError()) {
        // Thrown inside the coroutine, so the error reaches whoever awaits the returned task.
        throw *error;
    }
    // Set before waiting, so stop() or another start() during the wait can see it.
    m_capture = std::make_unique<Capture>(*this, m_serverAddress, m_sourceName);
    Capture& capture = *m_capture;
    std::function<void(Resolver<void>)> begin = [&capture](Resolver<void> resolver) {
        capture.begin(std::move(resolver));
    };
    // A server that takes the connection but never answers must not hold the press.
    const Deadline deadline(RequestTimeouts{startTimeoutSeconds, startTimeoutSeconds}, [&capture] {
        // On timeout the start fails with code -2, and the catch below destroys the Capture.
        capture.started->fail(inputError(
            -2, QStringLiteral("the sound server did not start recording within %1 s").arg(startTimeoutSeconds)));
    });
    auto started = awaitCallback<void>(std::move(begin));
    try {
        co_await started;
    } catch (...) {
        // A failed start leaves no Capture, so the next start() begins again from scratch.
        m_capture.reset();
        throw;
    }
    // The input format is the source's native one, found during the lookup.
    m_inputFormat = capture.format;
}

void PulseAudioInput::stop() {
    // Pending starts are ended first. Destroying the Capture then closes its stream and context
    // under its own lock.
    m_start.endAll();
    m_capture.reset();
}

} // namespace mirelo
