// How long a spoken reply takes to be heard, on a real sound server: from the last byte of
// the "/tts" response leaving a loopback server to the first sound on the output sink's
// monitor, and how soon stopPlayback() silences it. Needs PULSE_SERVER (see
// run-tts-latency); prints one line per reply size.

#include "BenchReport.h"
#include "Support/HttpClient.h"
#include "Clients/ElevenLabsTTSClient.h"
#include "Platform/Linux/PulseAudioOutput.h"
#include "Platform/ToneMp3.h"
#include "SpinEventLoop.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

using namespace mirelo;
using Clock = std::chrono::steady_clock;

namespace {

// Nanoseconds on the steady clock; only differences mean anything, and the reader thread and the
// main thread both stamp with it, so their times compare.
qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Reads the sink's monitor through parec on a thread of its own, so that a busy main
// thread does not delay the timestamps. A sample's time is the time its block was read,
// less the samples after it in the block.
class MonitorReader {
public:
    // Must match --rate in the parec command; turns sample counts into nanoseconds.
    static constexpr int kRate = 48000;
    // A sample counts as sound when its absolute value is above this; at or below it is silence.
    static constexpr float kThreshold = 0.01f;

    bool start() {
        // Mono 32-bit float samples at 48 kHz from the sink monitor spk.monitor, asking for 1 ms
        // latency so blocks come soon after they play; parec's stderr is discarded.
        m_pipe = popen("parec --device=spk.monitor --raw --format=float32le --rate=48000 --channels=1 "
                       "--latency-msec=1 2>/dev/null",
                       "r");
        if (m_pipe == nullptr) {
            return false;
        }
        // The thread starts only once the pipe is open, so run() always has a stream to read.
        m_thread = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        // run() checks this between blocks, so the thread ends once its current read returns.
        m_stopping = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        pclose(m_pipe);
    }
    // Call before each reply: firstSoundNs() then reads -1 until this reply is heard, and the gap
    // starts again from zero.
    void arm() {
        m_firstSoundNs = -1;
        m_lastSoundNs = -1;
        m_longestGapSamples = 0;
    }
    qint64 firstSoundNs() const { return m_firstSoundNs; }
    qint64 lastSoundNs() const { return m_lastSoundNs; }
    // The longest run of silent samples between two sounds since arm(), as time: a dropout
    // while playing. Counted in samples, so the reader's own jitter does not show.
    qint64 longestGapNs() const { return m_longestGapSamples * 1'000'000'000 / kRate; }

private:
    void run() {
        // 48 samples at 48 kHz is 1 ms, which bounds how stale a block's read time can be.
        float block[48];
        qint64 silentRun = 0;
        while (!m_stopping) {
            const size_t count = fread(block, sizeof(float), std::size(block), m_pipe);
            // End of stream or a read error ends the thread; the marks keep their last values.
            if (count == 0) {
                return;
            }
            const qint64 readAt = nowNs();
            for (size_t i = 0; i < count; ++i) {
                if (std::fabs(block[i]) <= kThreshold) {
                    ++silentRun;
                    continue;
                }
                // Worked example: with count 48 and readAt T, sample 0 is at T − 48·1e9/48000 = T
                // − 1,000,000 ns, and sample 47 is at T − 20,833 ns.
                const qint64 at = readAt - qint64(count - i) * 1'000'000'000 / kRate;
                // Only a gap between two sounds is a dropout; the silence before the first sound
                // is dropped when silentRun resets below.
                if (m_firstSoundNs < 0) {
                    m_firstSoundNs = at;
                } else {
                    m_longestGapSamples = std::max(m_longestGapSamples.load(), silentRun);
                }
                m_lastSoundNs = at;
                silentRun = 0;
            }
        }
    }

    FILE* m_pipe = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<qint64> m_firstSoundNs{-1};
    std::atomic<qint64> m_lastSoundNs{-1};
    std::atomic<qint64> m_longestGapSamples{0};
};

// Answers every request with the whole reply at once and notes when its last byte has
// been handed to the kernel.
class Responder {
public:
    explicit Responder(QByteArray body)
        : m_body(std::move(body)) {
        // Any free port on loopback; url() reads back the one chosen.
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // Takes every pending connection; each socket answers its own requests and is deleted
            // on disconnect, which also drops its connections.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/tts").arg(m_server.serverPort()); }
    qint64 lastByteNs() const { return m_lastByteNs; }

private:
    void answer(QTcpSocket* socket) {
        // Bytes gather across readyRead calls until the header and the whole body are in.
        m_request.append(socket->readAll());
        const qsizetype headerEnd = m_request.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            return;
        }
        // The header is found case-insensitively; 15 is the length of "content-length:", so
        // "Content-Length: 42\r" yields the trimmed text "42", that is 42.
        const qsizetype lengthAt = m_request.toLower().indexOf("content-length:");
        const qsizetype length =
            m_request.mid(lengthAt + 15, m_request.indexOf('\r', lengthAt) - lengthAt - 15)
                .trimmed()
                .toLongLong();
        // Needs the header, its four terminating bytes and the whole body before answering.
        if (m_request.size() < headerEnd + 4 + length) {
            return;
        }
        // Cleared first so the next request on a kept connection is parsed from its start.
        m_request.clear();
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
                      QByteArray::number(m_body.size()) + "\r\n\r\n" + m_body);
        // Blocks until the kernel has taken every byte, so the stamp below marks the last byte
        // leaving rather than being queued.
        while (socket->bytesToWrite() > 0) {
            socket->waitForBytesWritten(1000);
        }
        m_lastByteNs = nowNs();
    }

    QTcpServer m_server;
    QByteArray m_body;
    QByteArray m_request;
    qint64 m_lastByteNs = 0;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption(
        {QStringLiteral("runs"), QStringLiteral("Replies per size."), QStringLiteral("n"), "30"});
    parser.process(app);
    const int runs = parser.value(QStringLiteral("runs")).toInt();
    // parec and the playback must reach the sound server this names; without it the run stops with
    // status 2.
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        std::fprintf(stderr, "tts-latency: PULSE_SERVER is not set; use bench/audio/run-tts-latency\n");
        return 2;
    }

    MonitorReader monitor;
    if (!monitor.start()) {
        std::fprintf(stderr, "tts-latency: cannot start parec\n");
        return 2;
    }
    // Gives parec time to connect before the first reply plays.
    bench::spinFor(300);
    std::printf("At start: %s\n", bench::loadAverage().c_str());
    PulseAudioOutput output;
    HttpClient network;
    for (const double seconds : {3.0, 20.0}) {
        // One MP3 per reply length, 3 s and 20 s, so the report shows whether size changes the
        // delays.
        const QByteArray mp3 = test::makeToneMp3({seconds, 440, 0.5, 44100, 1});
        Responder responder(mp3);
        ElevenLabsTTSClient client(network, responder.url(), output);
        bench::Samples toReturn;
        bench::Samples toSound;
        bench::Samples toSilence;
        bench::Samples dropouts;
        for (int run = 0; run < runs; ++run) {
            monitor.arm();
            auto task = client.speakText(QStringLiteral("Hello"));
            // A reply that is not done within 5 s, or ends in error, ends the run with status 1.
            if (!bench::spinUntil([&] { return task.isFinished(); }, 5000) || task.error()) {
                std::fprintf(stderr, "tts-latency: the reply failed\n");
                return 1;
            }
            const qint64 returnedNs = nowNs();
            // The reader thread sets the first sound; up to 2 s is allowed for it to appear.
            if (!bench::spinUntil([&] { return monitor.firstSoundNs() >= 0; }, 2000)) {
                std::fprintf(stderr, "tts-latency: nothing was heard\n");
                return 1;
            }
            // Both delays count from the same last byte, in milliseconds.
            toReturn.add(double(returnedNs - responder.lastByteNs()) / 1e6);
            toSound.add(double(monitor.firstSoundNs() - responder.lastByteNs()) / 1e6);

            // 200 ms of sound plays before the gap is read, so the dropout covers the start of
            // playback.
            bench::spinFor(200);
            dropouts.add(double(monitor.longestGapNs()) / 1e6);
            const qint64 stoppedNs = nowNs();
            client.stopPlayback();
            bench::spinFor(200);
            // Positive when sound was still heard after the stop; e.g. a last sound 35 ms after
            // stoppedNs adds 35.
            toSilence.add(double(monitor.lastSoundNs() - stoppedNs) / 1e6);
            // A quiet spell before the next arm(), so this reply's tail is not taken as the next
            // one's first sound.
            bench::spinFor(100);
        }
        std::printf("%.0f s reply (%lld bytes), %d runs\n", seconds, static_cast<long long>(mp3.size()),
                    runs);
        std::printf("  last byte -> speakText returns (playback started): %s\n",
                    toReturn.summary("ms", 1).c_str());
        std::printf("  last byte -> first sound on the monitor:          %s\n",
                    toSound.summary("ms", 1).c_str());
        std::printf("  stopPlayback() -> last sound on the monitor:      %s\n",
                    toSilence.summary("ms", 1).c_str());
        std::printf("  longest dropout in the first 200 ms of sound:     %s\n",
                    dropouts.summary("ms", 1).c_str());
    }
    monitor.stop();
    std::printf("At end: %s\n", bench::loadAverage().c_str());
    return 0;
}
