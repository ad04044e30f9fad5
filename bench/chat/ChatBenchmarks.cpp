// The chat path's own costs: building the request body (on the path between the release of
// the shortcut and the request) and reading a streamed reply.
//   build/bin/chat-benchmarks

#include "Clients/ClaudeAPI.h"
#include "Clients/ClaudeStreamReader.h"
#include "Companion/SystemPrompts.h"

#ifdef MIRELO_HAVE_FAKE_BACKEND
#include "BackendOnThread.h"
#include "Support/BackendRequest.h"
#include "Support/HttpClient.h"
#include "fakes/FakeBackend.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#endif

#include "BenchReport.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <benchmark/benchmark.h>
#include <ctime>

using namespace mirelo;

namespace {

// Two screenshots of 1280x720 at about 300 KB each. Only their size matters to the body,
// so random bytes behind a JPEG marker stand in for them.
QList<ClaudeImage> screenshots() {
    QList<ClaudeImage> images;
    for (int i = 0; i < 2; ++i) {
        QByteArray bytes(300 * 1024, Qt::Uninitialized);
        QRandomGenerator generator(42 + i);
        generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        bytes[0] = char(0xFF);
        bytes[1] = char(0xD8);
        images.append({bytes, QStringLiteral("screen %1 of 2 — %2 (image dimensions: 1280x720 pixels)")
                                  .arg(i + 1)
                                  .arg(i == 0 ? QStringLiteral("cursor is on this screen (primary focus)")
                                              : QStringLiteral("secondary screen"))});
    }
    return images;
}

QList<ClaudeHistoryEntry> history() {
    QList<ClaudeHistoryEntry> entries;
    for (int i = 0; i < 10; ++i) {
        entries.append({QStringLiteral("how do i change the \"colour\" of this chart, step %1?").arg(i),
                        QStringLiteral("open the format panel on the right — it's the paint bucket icon.")});
    }
    return entries;
}

void BM_RequestBody_OnePassWriter(benchmark::State& state) {
    const auto images = screenshots();
    const auto entries = history();
    const auto& system = SystemPrompts::voicePrompt();
    qsizetype size = 0;
    for (auto _ : state) {
        auto body = ClaudeAPI::makeRequestBody(QStringLiteral("claude-sonnet-4-6"), images, system, entries,
                                               QStringLiteral("where is the export button?"));
        size = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["body_bytes"] = static_cast<double>(size);
    state.SetBytesProcessed(state.iterations() * size);
}
MIRELO_BENCHMARK(BM_RequestBody_OnePassWriter)->Unit(benchmark::kMicrosecond);

// The same body through a generic JSON document, for comparison.
void BM_RequestBody_JsonDocument(benchmark::State& state) {
    const auto images = screenshots();
    const auto entries = history();
    const auto& system = SystemPrompts::voicePrompt();
    for (auto _ : state) {
        QJsonArray messages;
        for (const auto& entry : entries) {
            messages.append(QJsonObject{{"role", "user"}, {"content", entry.userTranscript}});
            messages.append(QJsonObject{{"role", "assistant"}, {"content", entry.assistantResponse}});
        }
        QJsonArray blocks;
        for (const auto& image : images) {
            blocks.append(
                QJsonObject{{"type", "image"},
                            {"source", QJsonObject{{"type", "base64"},
                                                   {"media_type", "image/jpeg"},
                                                   {"data", QString::fromLatin1(image.data.toBase64())}}}});
            blocks.append(QJsonObject{{"type", "text"}, {"text", image.label}});
        }
        blocks.append(QJsonObject{{"type", "text"}, {"text", "where is the export button?"}});
        messages.append(QJsonObject{{"role", "user"}, {"content", blocks}});
        const QJsonObject body{{"model", "claude-sonnet-4-6"},
                               {"max_tokens", 1024},
                               {"stream", true},
                               {"system", system},
                               {"messages", messages}};
        auto bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
        benchmark::DoNotOptimize(bytes.data());
    }
}
MIRELO_BENCHMARK(BM_RequestBody_JsonDocument)->Unit(benchmark::kMicrosecond);

// A reply of 1,000 text deltas as the proxy streams it, one event per network piece.
QList<QByteArray> streamedReplyPieces() {
    auto event = [](const QByteArray& name, const QJsonObject& data) {
        return "event: " + name + "\ndata: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n";
    };
    QList<QByteArray> pieces;
    pieces << event("message_start", {{"type", "message_start"}});
    for (int i = 0; i < 1000; ++i) {
        pieces << event(
            "content_block_delta",
            {{"type", "content_block_delta"},
             {"index", 0},
             {"delta", QJsonObject{{"type", "text_delta"}, {"text", QStringLiteral(" word%1").arg(i)}}}});
    }
    pieces << event("message_stop", {{"type", "message_stop"}}) << QByteArray("data: [DONE]\n\n");
    return pieces;
}

void BM_StreamedReply_1000Deltas_Reader(benchmark::State& state) {
    const auto pieces = streamedReplyPieces();
    for (auto _ : state) {
        ClaudeStreamReader reader;
        for (const auto& piece : pieces) {
            reader.append(piece);
        }
        reader.finish();
        benchmark::DoNotOptimize(reader.text().size());
    }
}
MIRELO_BENCHMARK(BM_StreamedReply_1000Deltas_Reader)->Unit(benchmark::kMicrosecond);

#ifdef MIRELO_HAVE_FAKE_BACKEND
// Asks a question without images or history and runs the event loop until the reply is in;
// its length.
qsizetype askAndWaitForTheReply(ClaudeAPI& api) {
    bool done = false;
    qsizetype length = 0;
    auto ask = [](ClaudeAPI& api, bool* done, qsizetype* length) -> Task<void> {
        const QList<ClaudeImage> images;
        const QList<ClaudeHistoryEntry> history;
        auto systemPrompt = QStringLiteral("s");
        auto question = QStringLiteral("q");
        const auto reply =
            co_await api.analyzeImageStreaming(images, std::move(systemPrompt), history, std::move(question));
        *length = reply.text.size();
        *done = true;
    }(api, &done, &length);
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return length;
}

// The whole call over loopback against the fake proxy: request, streamed reply of 1,000
// deltas sent as fast as the socket takes them, and gathering.
void BM_StreamedReply_1000Deltas_OverLoopback(benchmark::State& state) {
    fakes::FakeBackend backend;
    backend.listen();
    fakes::FakeResponse response(200);
    response.header("Content-Type", "text/event-stream");
    for (const auto& piece : streamedReplyPieces()) {
        response.send(piece);
    }
    backend.route("POST", QStringLiteral("/chat"), response);
    HttpClient network;
    ClaudeAPI api(network, backend.baseURL() + QStringLiteral("/chat"), QStringLiteral("claude-sonnet-4-6"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(askAndWaitForTheReply(api));
    }
}
MIRELO_BENCHMARK(BM_StreamedReply_1000Deltas_OverLoopback)->Unit(benchmark::kMicrosecond);

// A short reply as the tests stream it, in a handful of small pieces: each piece leaves the
// fake as it is written, not after the client's delayed ACK of the one before.
void BM_ShortStreamedReply_OverLoopback(benchmark::State& state) {
    fakes::FakeBackend backend;
    backend.listen();
    backend.route("POST", QStringLiteral("/chat"),
                  fakes::FakeResponse::chatStream({QStringLiteral("The Save button "), QStringLiteral("is top left.")}));
    HttpClient network;
    ClaudeAPI api(network, backend.baseURL() + QStringLiteral("/chat"), QStringLiteral("claude-sonnet-4-6"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(askAndWaitForTheReply(api));
    }
}
MIRELO_BENCHMARK(BM_ShortStreamedReply_OverLoopback)->Unit(benchmark::kMillisecond);

// Runs the event loop until `task` has ended, waiting for events rather than polling: the main
// thread's wake-ups are part of what the upload benchmarks count.
void runToEnd(const Task<void>& task) {
    while (!task.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// The CPU time this process has used, in milliseconds.
double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// One question as the turn sends it (two screenshots, ten exchanges, the voice prompt); true
// when the reply came.
bool askOnce(ClaudeAPI& api, const QList<ClaudeImage>& images, const QList<ClaudeHistoryEntry>& entries) {
    bool answered = false;
    runToEnd([](ClaudeAPI& api, QList<ClaudeImage> images, QList<ClaudeHistoryEntry> entries,
                bool& answered) -> Task<void> {
        auto systemPrompt = SystemPrompts::voicePrompt();
        auto question = QStringLiteral("where is the export button?");
        try {
            co_await api.analyzeImageStreaming(std::move(images), std::move(systemPrompt), std::move(entries),
                                               std::move(question));
            answered = true;
        } catch (...) {
        }
    }(api, images, entries, answered));
    return answered;
}

// One question's request over the client's kept connection to a loopback server on a thread
// of its own, plain HTTP/1.1 or over TLS (HTTP/1.1: the server offers nothing else).
struct UploadFixture {
    HttpClient network;
    bench::BackendOnThread backend;
    std::unique_ptr<ClaudeAPI> api;
    QList<ClaudeImage> images = screenshots();
    QList<ClaudeHistoryEntry> entries = history();
    bool ready = false;

    explicit UploadFixture(bool tls)
        : network(bench::trustingBenchCertificate())
        , backend(tls) {
        backend.run([](fakes::FakeBackend& server) {
            server.route("POST", QStringLiteral("/chat"),
                         fakes::FakeResponse::chatStream({QStringLiteral("ok")}));
        });
        api = std::make_unique<ClaudeAPI>(network, backend.baseURL() + QStringLiteral("/chat"),
                                          QStringLiteral("claude-sonnet-4-6"));
        ready = ask(); // the connection is open and kept from here on, as after the first question
    }

    bool ask() { return askOnce(*api, images, entries); }
};
std::unique_ptr<UploadFixture> uploadFixture;
std::unique_ptr<UploadFixture> tlsUploadFixture;

// The iteration time is first to last byte of the body at the server, one request per
// repetition; the counters are the times from the call and the main thread's wake-ups from the
// call to the end of the reply.
void chatRequestUpload(benchmark::State& state, std::unique_ptr<UploadFixture>& fixture, bool tls) {
    if (!fixture) {
        fixture = std::make_unique<UploadFixture>(tls);
    }
    if (!fixture->ready) {
        state.SkipWithError("the first question failed");
        return;
    }
    double submitToFirst = 0;
    double submitToLast = 0;
    qsizetype bodyBytes = 0;
    int mainThreadWakeUps = 0;
    const auto counting =
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake,
                         [&mainThreadWakeUps] { ++mainThreadWakeUps; });
    const auto stopCounting = qScopeGuard([&counting] { QObject::disconnect(counting); });
    for (auto _ : state) {
        const qint64 submitted = bench::steadyNowNs();
        fixture->ask();
        const auto request = fixture->backend.lastRequest("POST", QStringLiteral("/chat"));
        if (request.lastBodyByteNs <= submitted) {
            state.SkipWithError("the request did not reach the server");
            return;
        }
        state.SetIterationTime(double(request.lastBodyByteNs - request.firstBodyByteNs) / 1e9);
        submitToFirst += double(request.firstBodyByteNs - submitted) / 1e6;
        submitToLast += double(request.lastBodyByteNs - submitted) / 1e6;
        bodyBytes = request.body.size();
    }
    const double runs = double(state.iterations());
    state.counters["submit_to_first_byte_ms"] = submitToFirst / runs;
    state.counters["submit_to_last_byte_ms"] = submitToLast / runs;
    state.counters["body_bytes"] = double(bodyBytes);
    state.counters["main_thread_wake_ups"] = double(mainThreadWakeUps) / runs;
}

void BM_ChatRequestUpload_OverLoopback(benchmark::State& state) {
    chatRequestUpload(state, uploadFixture, false);
}
MIRELO_BENCHMARK(BM_ChatRequestUpload_OverLoopback)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(40)
    ->Unit(benchmark::kMillisecond);

void BM_ChatRequestUpload_OverTls(benchmark::State& state) {
    chatRequestUpload(state, tlsUploadFixture, true);
}
MIRELO_BENCHMARK(BM_ChatRequestUpload_OverTls)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(40)
    ->Unit(benchmark::kMillisecond);

// A recording's upload as the upload transcription provider sends it when the user lets go of
// the shortcut: five seconds of 16 kHz PCM16 (160 KB) in one POST, through the request function
// the provider uses, over the HttpClient's kept connection to a loopback server on a thread of
// its own. The time is the call to the last byte of the body at the server; `first_to_last_byte_ms` is the body's own spread.
std::unique_ptr<bench::BackendOnThread> recordingBackend;

void BM_RecordingUpload_OverLoopback(benchmark::State& state) {
    if (!recordingBackend) {
        recordingBackend = std::make_unique<bench::BackendOnThread>();
        recordingBackend->run([](fakes::FakeBackend& server) {
            server.route("POST", QStringLiteral("/v1/audio/transcriptions"),
                         fakes::FakeResponse::json(200, QJsonObject{{"text", "where is the export button"}}));
        });
    }
    auto& backend = *recordingBackend;
    auto network = std::make_unique<HttpClient>();
    QByteArray recording(160'000, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(recording.data()), recording.size() / 4);
    QNetworkRequest request(QUrl(backend.baseURL() + QStringLiteral("/v1/audio/transcriptions")));
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=bench");
    auto upload = [&] {
        runToEnd([](HttpClient& network, QNetworkRequest request, QByteArray body) -> Task<void> {
            const RequestTimeouts timeouts{60, 0};
            QByteArray verb("POST");
            co_await sendBackendRequest(network, request, std::move(verb), std::move(body), timeouts);
        }(*network, request, recording));
    };
    upload(); // the connection is open and kept from here on
    double firstToLast = 0;
    for (auto _ : state) {
        const qint64 submitted = bench::steadyNowNs();
        upload();
        const auto received = backend.lastRequest("POST", QStringLiteral("/v1/audio/transcriptions"));
        if (received.lastBodyByteNs <= submitted) {
            state.SkipWithError("the request did not reach the server");
            return;
        }
        state.SetIterationTime(double(received.lastBodyByteNs - submitted) / 1e9);
        firstToLast += double(received.lastBodyByteNs - received.firstBodyByteNs) / 1e6;
    }
    state.counters["first_to_last_byte_ms"] = firstToLast / double(state.iterations());
}
MIRELO_BENCHMARK(BM_RecordingUpload_OverLoopback)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(40)
    ->Unit(benchmark::kMillisecond);

// The body as a file, for curl.
bool writeRequestBody(QTemporaryFile& file) {
    if (!file.open()) {
        return false;
    }
    file.write(ClaudeAPI::makeRequestBody(QStringLiteral("claude-sonnet-4-6"), screenshots(),
                                          SystemPrompts::voicePrompt(), history(),
                                          QStringLiteral("where is the export button?")));
    return file.flush();
}

// curl's arguments that post the body file twice on one connection, printing for each request
// the HTTP version and the seconds from its start to the last byte of the reply.
QStringList postedTwice(const QString& bodyFile, const QString& url, bool http2) {
    // No "Expect: 100-continue": the server answers only once the whole body is in.
    QStringList post{QStringLiteral("--output"),
                     QStringLiteral("/dev/null"),
                     QStringLiteral("--header"),
                     QStringLiteral("Content-Type: application/json"),
                     QStringLiteral("--header"),
                     QStringLiteral("Expect:"),
                     QStringLiteral("--cacert"),
                     bench::benchCertificate().pemPath(),
                     QStringLiteral("--write-out"),
                     QStringLiteral("%{http_version} %{time_total}\n"),
                     QStringLiteral("--data-binary"),
                     QLatin1Char('@') + bodyFile,
                     http2 ? QStringLiteral("--http2") : QStringLiteral("--http1.1"),
                     url};
    return QStringList{QStringLiteral("--silent")} + post + QStringList{QStringLiteral("--next")} + post;
}

std::unique_ptr<bench::BackendOnThread> referenceBackend;
std::unique_ptr<bench::BackendOnThread> tlsReferenceBackend;

// The same body posted by curl to the same fake backend on a thread of its own: a client that
// writes the body from one thread in 64 KB pieces. Each repetition starts curl, which posts
// the body twice on one connection; the second request, on a connection already in use as the
// program's kept one is, is timed at the server like the program's. Its spread is the
// machine's and the server's; what the program shows beyond it is its own.
void referenceClientUpload(benchmark::State& state, std::unique_ptr<bench::BackendOnThread>& server,
                           bool tls) {
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        state.SkipWithError("curl is not installed");
        return;
    }
    if (!server) {
        server = std::make_unique<bench::BackendOnThread>(tls);
        server->run([](fakes::FakeBackend& backend) {
            backend.route("POST", QStringLiteral("/chat"),
                          fakes::FakeResponse::chatStream({QStringLiteral("ok")}));
        });
    }
    auto& backend = *server;
    QTemporaryFile bodyFile;
    if (!writeRequestBody(bodyFile)) {
        state.SkipWithError("no temporary file for the body");
        return;
    }
    const QStringList arguments =
        postedTwice(bodyFile.fileName(), backend.baseURL() + QStringLiteral("/chat"), false);
    qsizetype bodyBytes = 0;
    for (auto _ : state) {
        backend.run([](fakes::FakeBackend& server) { server.clearRequests(); });
        QProcess process;
        process.start(curl, arguments);
        if (!process.waitForFinished(10000) || process.exitCode() != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        QList<fakes::RecordedRequest> requests;
        backend.run([&](fakes::FakeBackend& server) { requests = server.requests(); });
        if (requests.size() != 2 || requests[1].lastBodyByteNs == 0) {
            state.SkipWithError("the requests did not reach the server");
            return;
        }
        state.SetIterationTime(double(requests[1].lastBodyByteNs - requests[1].firstBodyByteNs) / 1e9);
        bodyBytes = requests[1].body.size();
    }
    state.counters["body_bytes"] = double(bodyBytes);
}

void BM_ReferenceClientUpload_OverLoopback(benchmark::State& state) {
    referenceClientUpload(state, referenceBackend, false);
}
MIRELO_BENCHMARK(BM_ReferenceClientUpload_OverLoopback)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(40)
    ->Unit(benchmark::kMillisecond);

void BM_ReferenceClientUpload_OverTls(benchmark::State& state) {
    referenceClientUpload(state, tlsReferenceBackend, true);
}
MIRELO_BENCHMARK(BM_ReferenceClientUpload_OverTls)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(40)
    ->Unit(benchmark::kMillisecond);

// nghttpd (HTTP/2 only, over TLS with the throwaway certificate) serving a streamed chat reply
// at /chat to any method, once it has read the whole request.
class Http2Server {
public:
    Http2Server() {
        const QString program =
            QStandardPaths::findExecutable(QStringLiteral("nghttpd"), {"/usr/sbin", "/usr/bin"});
        if (program.isEmpty()) {
            problem = "nghttpd is not installed (scripts/install-deps --bench)";
            return;
        }
        QFile reply(m_documents.filePath(QStringLiteral("chat")));
        if (!reply.open(QIODevice::WriteOnly)) {
            problem = "no folder for nghttpd's documents";
            return;
        }
        // Named: the steps belong to the response, which a temporary would end before the loop.
        const auto response = fakes::FakeResponse::chatStream({QStringLiteral("ok")});
        for (const auto& step : response.steps()) {
            reply.write(step.data);
        }
        reply.close();
        {
            QTcpServer probe; // a free port, handed to nghttpd
            probe.listen(QHostAddress::LocalHost);
            m_port = probe.serverPort();
        }
        m_process.start(program, {QStringLiteral("--address=127.0.0.1"),
                                  QStringLiteral("--htdocs=") + m_documents.path(), QString::number(m_port),
                                  bench::benchCertificate().keyPath(), bench::benchCertificate().pemPath()});
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 5000) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(200)) {
                return;
            }
            QThread::msleep(20);
        }
        problem = "nghttpd did not start";
    }
    ~Http2Server() {
        m_process.terminate();
        m_process.waitForFinished(3000);
    }

    QString url() const { return QStringLiteral("https://127.0.0.1:%1/chat").arg(m_port); }
    const char* problem = nullptr;

private:
    QTemporaryDir m_documents;
    QProcess m_process;
    quint16 m_port = 0;
};
std::unique_ptr<Http2Server> http2Server;

Http2Server* startedHttp2Server(benchmark::State& state) {
    if (!http2Server) {
        http2Server = std::make_unique<Http2Server>();
    }
    if (http2Server->problem) {
        state.SkipWithError(http2Server->problem);
        return nullptr;
    }
    return http2Server.get();
}

// The same question to an HTTP/2 server over TLS, on the kept connection; nghttpd notes no
// times, so the time is the call to the reply's end at the client (nghttpd answers once the
// whole body is in).
void BM_ChatRequest_Http2_CallToReply(benchmark::State& state) {
    Http2Server* server = startedHttp2Server(state);
    if (!server) {
        return;
    }
    HttpClient network(bench::trustingBenchCertificate());
    ClaudeAPI api(network, server->url(), QStringLiteral("claude-sonnet-4-6"));
    const QList<ClaudeImage> images = screenshots();
    const QList<ClaudeHistoryEntry> entries = history();
    if (!askOnce(api, images, entries)) {
        state.SkipWithError("the first question failed");
        return;
    }
    int mainThreadWakeUps = 0;
    const auto counting =
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake,
                         [&mainThreadWakeUps] { ++mainThreadWakeUps; });
    const auto stopCounting = qScopeGuard([&counting] { QObject::disconnect(counting); });
    double cpuMs = 0;
    for (auto _ : state) {
        const qint64 submitted = bench::steadyNowNs();
        const double cpuBefore = processCpuMs();
        if (!askOnce(api, images, entries)) {
            state.SkipWithError("a question failed");
            return;
        }
        state.SetIterationTime(double(bench::steadyNowNs() - submitted) / 1e9);
        cpuMs += processCpuMs() - cpuBefore;
    }
    const double runs = double(state.iterations());
    state.counters["main_thread_wake_ups"] = double(mainThreadWakeUps) / runs;
    state.counters["cpu_ms"] = cpuMs / runs;
}
MIRELO_BENCHMARK(BM_ChatRequest_Http2_CallToReply)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(40)
    ->Unit(benchmark::kMillisecond);

// curl posting the body to the same server twice on one connection; the second request's
// start to the reply's end, as curl times it.
void BM_ReferenceClient_Http2_CallToReply(benchmark::State& state) {
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    Http2Server* server = startedHttp2Server(state);
    if (curl.isEmpty() || !server) {
        if (curl.isEmpty()) {
            state.SkipWithError("curl is not installed");
        }
        return;
    }
    QTemporaryFile bodyFile;
    if (!writeRequestBody(bodyFile)) {
        state.SkipWithError("no temporary file for the body");
        return;
    }
    const QStringList arguments = postedTwice(bodyFile.fileName(), server->url(), true);
    for (auto _ : state) {
        QProcess process;
        process.start(curl, arguments);
        if (!process.waitForFinished(10000) || process.exitCode() != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        const QByteArrayList lines = process.readAllStandardOutput().trimmed().split('\n');
        const QByteArrayList second = lines.value(1).split(' ');
        if (lines.size() != 2 || second.value(0) != "2") {
            state.SkipWithError("curl did not speak HTTP/2 twice");
            return;
        }
        state.SetIterationTime(second.value(1).toDouble());
    }
}
MIRELO_BENCHMARK(BM_ReferenceClient_Http2_CallToReply)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(40)
    ->Unit(benchmark::kMillisecond);

#endif

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int status = bench::runBenchmarks(argc, argv);
#ifdef MIRELO_HAVE_FAKE_BACKEND
    uploadFixture.reset();
    tlsUploadFixture.reset();
    recordingBackend.reset();
    referenceBackend.reset();
    tlsReferenceBackend.reset();
    http2Server.reset();
#endif
    return status;
}
