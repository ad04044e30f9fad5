// The audio path of a recording: the PCM16 converter's speed as a real-time factor, and how
// many heap allocations each captured buffer costs on the capture thread (the converter,
// the dictation manager's tap with its level update, and a live PulseAudio capture when a
// sound server is reachable).

#include "Audio/DovanPCM16AudioConverter.h"
#include "BenchReport.h"
#include "Platform/Linux/PulseAudioInput.h"
#include "Platform/Linux/DesktopMicrophoneAuthorization.h"
#include "Support/HttpClient.h"
#include "Voice/AssemblyAIStreamingTranscriptionProvider.h"
#include "Voice/DovanDictationManager.h"

#ifdef MIRELO_HAVE_TEST_FAKES
#include "FakeStreamingSpeechServer.h"
#include "fakes/FakeBackend.h"
#endif

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {
thread_local long long t_allocations = 0;

// Every thread's count, readable from the others: a slot per thread, taken at its first
// allocation (without allocating).
struct ThreadAllocations {
    std::atomic<pid_t> thread{0};
    std::atomic<long long> count{0};
};
constexpr int kMaxCountedThreads = 512;
ThreadAllocations g_threadAllocations[kMaxCountedThreads];
std::atomic<int> g_countedThreads{0};
thread_local ThreadAllocations* t_slot = nullptr;

void countAllocation() {
    ++t_allocations;
    if (t_slot == nullptr) {
        const int index = g_countedThreads.fetch_add(1);
        if (index >= kMaxCountedThreads) {
            return;
        }
        t_slot = &g_threadAllocations[index];
        t_slot->thread = pid_t(syscall(SYS_gettid));
    }
    t_slot->count.fetch_add(1, std::memory_order_relaxed);
}

// Every counted thread's allocations so far, by slot.
std::vector<long long> allocationSnapshot() {
    const int used = std::min(g_countedThreads.load(), kMaxCountedThreads);
    std::vector<long long> counts(used);
    for (int i = 0; i < used; ++i) {
        counts[i] = g_threadAllocations[i].count;
    }
    return counts;
}

// The allocations since `before` of every thread but those given.
long long allocationsSince(const std::vector<long long>& before, pid_t first, pid_t second) {
    long long total = 0;
    const int used = std::min(g_countedThreads.load(), kMaxCountedThreads);
    for (int i = 0; i < used; ++i) {
        const pid_t thread = g_threadAllocations[i].thread;
        if (thread != first && thread != second) {
            total += g_threadAllocations[i].count - (std::size_t(i) < before.size() ? before[i] : 0);
        }
    }
    return total;
}
} // namespace

// Every heap allocation of this process, counted per thread: the program's C++ objects,
// Qt's containers and libpulse's buffers all end up here.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);

void* malloc(std::size_t size) {
    countAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    countAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    countAllocation();
    return __libc_realloc(pointer, size);
}
}

using namespace mirelo;

namespace {

constexpr quint32 framesPerBuffer = 1024;

// One minute of 48 kHz stereo in 1024-frame buffers: two tones and some noise.
const std::vector<std::vector<float>>& oneMinuteOf48kHzStereo() {
    static const auto buffers = [] {
        std::vector<std::vector<float>> result;
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        const quint64 totalFrames = 60ull * 48000;
        for (quint64 first = 0; first + framesPerBuffer <= totalFrames; first += framesPerBuffer) {
            std::vector<float> buffer(framesPerBuffer * 2);
            for (quint32 f = 0; f < framesPerBuffer; ++f) {
                const double t = double(first + f) / 48000;
                buffer[2 * f] = float(0.3 * std::sin(2 * std::numbers::pi * 440 * t)) + noise(random);
                buffer[2 * f + 1] = float(0.3 * std::sin(2 * std::numbers::pi * 3000 * t)) + noise(random);
            }
            result.push_back(std::move(buffer));
        }
        return result;
    }();
    return buffers;
}

void BM_ConvertOneMinuteOf48kHzStereo(benchmark::State& state) {
    const auto& buffers = oneMinuteOf48kHzStereo();
    const AudioFormat format{48000, 2};
    long long allocations = 0;
    long long converted = 0;
    for (auto _ : state) {
        DovanPCM16AudioConverter converter;
        converter.convertToPCM16Data(AudioPCMBuffer{format, buffers[0].data(), framesPerBuffer});
        const long long before = t_allocations;
        for (size_t i = 1; i < buffers.size(); ++i) {
            auto bytes =
                converter.convertToPCM16Data(AudioPCMBuffer{format, buffers[i].data(), framesPerBuffer});
            benchmark::DoNotOptimize(bytes);
        }
        allocations += t_allocations - before;
        converted += qint64(buffers.size()) - 1;
    }
    const double seconds = double(buffers.size()) * framesPerBuffer / 48000;
    state.counters["realtime_factor"] =
        benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs_per_buffer"] = double(allocations) / double(converted);
}
MIRELO_BENCHMARK(BM_ConvertOneMinuteOf48kHzStereo)->Unit(benchmark::kMillisecond);

// An input whose tap the benchmark calls itself.
class DirectAudioInput final : public AudioInput {
public:
    std::optional<PlatformError> unavailableError() const override { return std::nullopt; }
    AudioFormat inputFormat() const override { return {48000, 2}; }
    void installTap(quint32, TapBlock block) override { tap = std::move(block); }
    void removeTap() override { tap = {}; }
    Task<void> start() override { co_return; }
    void stop() override {}
    TapBlock tap;
};

class GrantedAuthorization final : public MicrophoneAuthorization {
public:
    AuthorizationStatus microphoneStatus() const override { return AuthorizationStatus::authorized; }
    Task<bool> requestMicrophoneAccess() override { co_return true; }
    AuthorizationStatus speechRecognitionStatus() const override { return AuthorizationStatus::authorized; }
    Task<AuthorizationStatus> requestSpeechRecognitionAuthorization() override {
        co_return AuthorizationStatus::authorized;
    }
};

// A session that converts each buffer as the network sessions do, or ignores it.
class BenchSession final : public DovanStreamingTranscriptionSession {
public:
    explicit BenchSession(bool converts)
        : m_converts(converts) {}
    double finalTranscriptFallbackDelaySeconds() const override { return 2.8; }
    void appendAudioBuffer(const AudioPCMBuffer& buffer) override {
        if (m_converts) {
            auto bytes = m_converter.convertToPCM16Data(buffer);
            benchmark::DoNotOptimize(bytes);
        }
    }
    void requestFinalTranscript() override {}
    void cancel() override {}

private:
    bool m_converts;
    DovanPCM16AudioConverter m_converter;
};

class BenchProvider final : public DovanTranscriptionProvider {
public:
    explicit BenchProvider(bool converts)
        : m_converts(converts) {}
    QString displayName() const override { return QStringLiteral("AssemblyAI"); }
    bool requiresSpeechRecognitionPermission() const override { return false; }
    bool isConfigured() const override { return true; }
    std::optional<QString> unavailableExplanation() const override { return std::nullopt; }
    Task<std::shared_ptr<DovanStreamingTranscriptionSession>>
    startStreamingSession(QStringList, TextCallback, TextCallback, ErrorCallback) override {
        co_return std::make_shared<BenchSession>(m_converts);
    }

private:
    bool m_converts;
};

TranscriptionProviderFactories benchFactories(bool converts) {
    TranscriptionProviderFactories factories;
    factories.streaming = [converts] {
        return std::make_unique<BenchProvider>(converts);
    };
    return factories;
}

// The manager's tap per buffer: arg 0 meters only, arg 1 also converts in the session.
void BM_DictationTapPerBuffer(benchmark::State& state) {
    const bool converts = state.range(0) != 0;
    DirectAudioInput input;
    GrantedAuthorization authorization;
    DovanDictationManager manager(benchFactories(converts), input, authorization);
    auto session = manager.startKeyboardShortcutSession({}, {}, {});
    const auto& buffers = oneMinuteOf48kHzStereo();
    const AudioFormat format{48000, 2};
    long long allocations = 0;
    long long calls = 0;
    size_t next = 0;
    for (auto _ : state) {
        const long long before = t_allocations;
        input.tap(AudioPCMBuffer{format, buffers[next].data(), framesPerBuffer});
        allocations += t_allocations - before;
        ++calls;
        next = (next + 1) % buffers.size();
        if (next == 0) {
            state.PauseTiming();
            QCoreApplication::sendPostedEvents();
            state.ResumeTiming();
        }
    }
    QCoreApplication::sendPostedEvents();
    state.counters["allocs_per_buffer"] = double(allocations) / double(calls);
    manager.cancelCurrentDictation(false);
}
MIRELO_BENCHMARK(BM_DictationTapPerBuffer)->Arg(0)->Arg(1);

#ifdef MIRELO_HAVE_TEST_FAKES
// The real streaming provider against the tests' loopback proxy (its token) and speech
// service, both served by the main thread's event loop.
struct LoopbackStreaming {
    HttpClient network;
    fakes::FakeBackend proxy;
    testing::FakeStreamingSpeechServer speech;

    LoopbackStreaming() {
        proxy.listen();
        proxy.route(
            "POST", QStringLiteral("/transcribe-token"),
            fakes::FakeResponse::json(200, {{QStringLiteral("token"), QStringLiteral("bench-token")}}));
        speech.listen();
    }

    TranscriptionProviderFactories factories() {
        TranscriptionProviderFactories factories;
        factories.streaming = [this] {
            return std::make_unique<AssemblyAIStreamingTranscriptionProvider>(network, proxy.baseURL(),
                                                                              speech.baseAddress());
        };
        return factories;
    }

    // Starts the manager's shortcut session and waits until the session is connected and the
    // tap is in; false (with the benchmark skipped) when it did not start.
    static bool startRecording(DovanDictationManager& manager, benchmark::State& state) {
        auto start = manager.startKeyboardShortcutSession({}, {}, {});
        while (!start.isFinished()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        if (!manager.isRecordingFromKeyboardShortcut()) {
            state.SkipWithError("the streaming session did not start");
            return false;
        }
        return true;
    }
};

// The program's own streaming path per buffer: the manager's tap on a capture thread of its
// own, the real streaming session (conversion, the hop to its send queue, the WebSocket
// frame) and its queues, against the loopback speech server and proxy of the tests. Counted
// in the tap (capture thread) and on every other thread of the session (its queues), the
// main thread (the servers, the level meter's updates) left out.
void BM_StreamingSessionAllocationsPerBuffer(benchmark::State& state) {
    LoopbackStreaming loopback;
    auto& speech = loopback.speech;
    DirectAudioInput input;
    GrantedAuthorization authorization;
    DovanDictationManager manager(loopback.factories(), input, authorization);
    if (!LoopbackStreaming::startRecording(manager, state)) {
        return;
    }
    if (!input.tap) {
        state.SkipWithError("the tap was not installed");
        return;
    }
    const auto& buffers = oneMinuteOf48kHzStereo();
    const AudioFormat format{48000, 2};
    const pid_t mainThread = pid_t(syscall(SYS_gettid));
    constexpr int kBuffersPerRun = 500;
    long long inTap = 0;
    long long onQueues = 0;
    long long sent = 0;
    for (auto _ : state) {
        // The capture thread counts before it starts tapping: its first allocations are its own.
        std::atomic<pid_t> tapThread{0};
        std::atomic<bool> go{false};
        long long tapAllocations = 0;
        std::thread capture([&] {
            tapThread = pid_t(syscall(SYS_gettid));
            while (!go) {
                std::this_thread::yield();
            }
            const long long before = t_allocations;
            for (int i = 0; i < kBuffersPerRun; ++i) {
                input.tap(AudioPCMBuffer{format, buffers[i % buffers.size()].data(), framesPerBuffer});
            }
            tapAllocations = t_allocations - before;
        });
        while (tapThread == 0) {
            std::this_thread::yield();
        }
        const int framesBefore = speech.binaryFrameCount();
        const auto queuesBefore = allocationSnapshot();
        go = true;
        capture.join();
        while (speech.binaryFrameCount() < framesBefore + kBuffersPerRun) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        }
        onQueues += allocationsSince(queuesBefore, mainThread, tapThread);
        inTap += tapAllocations;
        sent += kBuffersPerRun;
    }
    manager.cancelCurrentDictation(false);
    state.counters["allocs_in_tap_per_buffer"] = double(inTap) / double(sent);
    state.counters["allocs_on_session_queues_per_buffer"] = double(onQueues) / double(sent);
    state.SetItemsProcessed(sent);
}
MIRELO_BENCHMARK(BM_StreamingSessionAllocationsPerBuffer)->Iterations(1)->Unit(benchmark::kMillisecond);

// Wraps the real input and counts allocations on the capture thread, inside the tap and
// between taps (the input's own regrouping).
class CountingAudioInput final : public AudioInput {
public:
    explicit CountingAudioInput(AudioInput& inner)
        : m_inner(inner) {}
    std::optional<PlatformError> unavailableError() const override { return m_inner.unavailableError(); }
    AudioFormat inputFormat() const override { return m_inner.inputFormat(); }
    void installTap(quint32 frameCount, TapBlock block) override {
        m_inner.installTap(frameCount, [this, block = std::move(block)](const AudioPCMBuffer& buffer) {
            captureThread = pid_t(syscall(SYS_gettid));
            const long long before = t_allocations;
            if (m_lastAfter >= 0) {
                betweenTaps += before - m_lastAfter;
            }
            block(buffer);
            m_lastAfter = t_allocations;
            inTap += m_lastAfter - before;
            ++buffers;
        });
    }
    void removeTap() override { m_inner.removeTap(); }
    Task<void> start() override { return m_inner.start(); }
    void stop() override { m_inner.stop(); }

    std::atomic<long long> inTap = 0;
    std::atomic<long long> betweenTaps = 0;
    std::atomic<long long> buffers = 0;
    std::atomic<pid_t> captureThread = 0;

private:
    AudioInput& m_inner;
    long long m_lastAfter = -1;
};

// Two seconds of a live recording through the real streaming session to the loopback
// servers; needs a sound server (PULSE_SERVER).
void BM_LiveCaptureAllocations(benchmark::State& state) {
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        state.SkipWithError("no sound server (PULSE_SERVER)");
        return;
    }
    LoopbackStreaming loopback;
    PulseAudioInput pulse;
    CountingAudioInput input(pulse);
    DesktopMicrophoneAuthorization authorization;
    DovanDictationManager manager(loopback.factories(), input, authorization);
    const pid_t mainThread = pid_t(syscall(SYS_gettid));
    long long onQueues = 0;
    for (auto _ : state) {
        const int framesBefore = loopback.speech.binaryFrameCount();
        if (!LoopbackStreaming::startRecording(manager, state)) {
            return;
        }
        // The session's queues from here on: its start and its end are not per buffer.
        const auto queuesBefore = allocationSnapshot();
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < 2000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        onQueues += allocationsSince(queuesBefore, mainThread, input.captureThread);
        manager.cancelCurrentDictation(false);
        if (loopback.speech.binaryFrameCount() == framesBefore) {
            state.SkipWithError("no audio reached the speech service");
            return;
        }
    }
    const double buffers = double(input.buffers);
    state.counters["buffers"] = buffers;
    state.counters["allocs_in_tap_per_buffer"] = double(input.inTap) / buffers;
    state.counters["allocs_between_taps_per_buffer"] = double(input.betweenTaps) / std::max(buffers - 1, 1.0);
    state.counters["allocs_on_session_queues_per_buffer"] = double(onQueues) / buffers;
}
MIRELO_BENCHMARK(BM_LiveCaptureAllocations)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
#endif

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return bench::runBenchmarks(argc, argv);
}
