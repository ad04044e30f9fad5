// The road a spoken question takes on this side, from the release of Control+Alt to the chat
// request at the backend proxy: the ID token from the identity service, the memory context
// fetched while both monitors are captured for real, the request body and its upload. The
// proxy and the identity service are the tests' fakes on loopback, on a thread of their own
// so that the times they note are not held up by the program's work. The transcript is
// handed over at the release, as a speech service that had it ready would: waiting for the
// service's last words is the service's time, not the program's.
//   bench/turn/run.sh

#include "BackendOnThread.h"
#include "BenchReport.h"
#include "Clients/BackendProxyClient.h"
#include "Clients/ClaudeAPI.h"
#include "Clients/CompanionScreenCapturer.h"
#include "Clients/RestIdentityClient.h"
#include "CompanionFixture.h"
#include "Platform/Linux/X11ScreenCaptureService.h"
#include "Platform/Linux/X11ScreenLayout.h"
#include "SpinEventLoop.h"
#include "Support/HttpClient.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeSecretStore.h"
#include "fakes/GoogleServiceInfoBundle.h"

#include <QApplication>
#include <QJsonArray>
#include <benchmark/benchmark.h>

using namespace mirelo;
using fakes::FakeResponse;

namespace {

const QString kEmail = QStringLiteral("ada@example.com");
const QString kPassword = QStringLiteral("correct horse");
const QString kBundleIdentifier = QStringLiteral("com.orveldovan.mirelo.bench");

constexpr int kTimeoutMs = 10000;

// The proxy's routes of a signed-in turn, as the tests' companion fixture has them.
void routeSignedInTurn(fakes::FakeBackend& backend) {
    backend.route("POST", QStringLiteral("/auth/validate"),
                  FakeResponse::json(200, {{"user", QJsonObject{{"id", "db-user"}}}}));
    backend.route("GET", QStringLiteral("/assistant-profiles"),
                  FakeResponse::json(200, {{"profiles", QJsonArray{QJsonObject{
                                                            {"id", "tutor"},
                                                            {"title", "Tutor"},
                                                            {"system_prompt", "you are a patient tutor."},
                                                        }}}}));
    backend.route("POST", QStringLiteral("/sessions"),
                  FakeResponse::json(200, {{"session", QJsonObject{{"id", "session-1"}}}}));
    backend.route("POST", QStringLiteral("/sessions/*/context"),
                  FakeResponse::json(
                      200, {{"context", QJsonObject{{"goal", "learn"}, {"recentSteps", QJsonArray{}}}}}));
    backend.route("POST", QStringLiteral("/sessions/*/process"), FakeResponse::json(200, {{"ok", true}}));
    backend.route("POST", QStringLiteral("/chat"),
                  FakeResponse::chatStream({QStringLiteral("the export button is top right. [POINT:none]")}));
}

testing::CompanionFixtureOptions realTime() {
    testing::CompanionFixtureOptions options;
    options.virtualTime = false;
    return options;
}

// A started, signed-in manager with the real capture, identity client, chat client and
// backend client, all on one HttpClient as the program has them, and fakes for the
// dictation, the shortcut monitor, the overlay and the speech. The backend and the identity
// service speak plain HTTP or TLS.
struct Road {
    testing::CompanionFixture fixture{realTime()};
    testing::GoogleServiceInfoBundle serviceInfo{
        QMap<QString, QString>{{QStringLiteral("API_KEY"), QStringLiteral("fake-api-key")}}};
    bench::BackendOnThread backend;
    std::unique_ptr<fakes::FakeIdentityService> identityService;
    HttpClient network{bench::trustingBenchCertificate()};
    testing::FakeSecretStore keyring;
    std::unique_ptr<RestIdentityClient> identity;
    std::unique_ptr<BackendProxyClient> backendProxy;
    X11ScreenCaptureService captureService{kBundleIdentifier};
    X11ScreenLayout layout;
    CompanionScreenCapturer capturer{captureService, layout, kBundleIdentifier};
    std::unique_ptr<CompanionManager> manager;
    QString problem;

    explicit Road(bool tls)
        : backend(tls) {
        backend.run([&](fakes::FakeBackend& server) {
            routeSignedInTurn(server);
            identityService = std::make_unique<fakes::FakeIdentityService>(server);
            identityService->addAccount(kEmail, kPassword, QStringLiteral("Ada"));
        });
        // The emulator's paths, on the backend's scheme.
        const QString base = backend.baseURL();
        identity = std::make_unique<RestIdentityClient>(
            network, keyring,
            RestIdentityClient::Endpoints{base +
                                              QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:"),
                                          base + QStringLiteral("/securetoken.googleapis.com/v1/token")},
            serviceInfo.bundle());
        const auto configured = identity->configure();
        const auto signingIn = identity->signInWithEmail(kEmail, kPassword);
        if (!bench::spinUntil([&] { return configured.isFinished() && signingIn.isFinished(); }, kTimeoutMs) ||
            signingIn.error()) {
            problem = QStringLiteral("the sign-in failed");
            return;
        }

        fixture.defaults().set(DefaultsKey::hasCompletedOnboarding, true);
        fixture.defaults().set(DefaultsKey::hasScreenContentPermission, true);
        fixture.permissions.grantAll();
        auto dependencies = fixture.dependencies(base);
        dependencies.identityClient = identity.get();
        dependencies.captureAllScreens = [this] {
            return capturer.captureAllScreensAsJPEG();
        };
        dependencies.makeClaudeAPI = [this](const QString& apiURL, const QString& model) {
            return std::make_unique<ClaudeAPI>(network, apiURL, model);
        };
        backendProxy = std::make_unique<BackendProxyClient>(network, base);
        dependencies.backendProxy = backendProxy.get();
        manager = std::make_unique<CompanionManager>(std::move(dependencies));
        manager->start();
        if (!bench::spinUntil(
                [&] {
                    return manager->isFirebaseSignedIn() && !manager->availableAssistantProfiles().isEmpty();
                },
                kTimeoutMs)) {
            problem = QStringLiteral("the manager did not sign in");
        }
    }

    ~Road() {
        manager.reset();
        backendProxy.reset();
        identity.reset();
        backend.run([&](fakes::FakeBackend&) { identityService.reset(); });
    }
};
// One road at a time: a manager's fixture holds the process's user defaults.
std::unique_ptr<Road> road;
bool roadIsTls = false;

// One spoken question per repetition. The iteration time is release to the last byte of the
// chat request's body at the proxy; the counters are release to its first byte, and the
// body's size.
void releaseToChatRequest(benchmark::State& state, bool tls) {
    if (!road || roadIsTls != tls) {
        road.reset();
        road = std::make_unique<Road>(tls);
        roadIsTls = tls;
    }
    if (!road->problem.isEmpty()) {
        state.SkipWithError(road->problem.toStdString().c_str());
        return;
    }
    CompanionManager& manager = *road->manager;
    double releaseToFirst = 0;
    qsizetype bodyBytes = 0;
    for (auto _ : state) {
        testing::FakeDictation& dictation = *road->fixture.dictation;
        dictation.submitDraftText = {};
        manager.handleShortcutTransition(ShortcutTransition::pressed);
        if (!bench::spinUntil([&] { return bool(dictation.submitDraftText); }, kTimeoutMs)) {
            state.SkipWithError("the recording did not start");
            return;
        }
        const qint64 released = bench::steadyNowNs();
        manager.handleShortcutTransition(ShortcutTransition::released);
        dictation.submitDraftText(QStringLiteral("where is the export button?"));
        if (!bench::spinUntil([&] { return manager.currentResponseTask().isFinished(); }, kTimeoutMs)) {
            state.SkipWithError("the turn did not end");
            return;
        }
        const auto request = road->backend.lastRequest("POST", QStringLiteral("/chat"));
        if (request.firstBodyByteNs <= released) {
            state.SkipWithError("the chat request did not reach the proxy");
            return;
        }
        state.SetIterationTime(double(request.lastBodyByteNs - released) / 1e9);
        releaseToFirst += double(request.firstBodyByteNs - released) / 1e6;
        bodyBytes = request.body.size();
    }
    state.counters["release_to_first_byte_ms"] = releaseToFirst / double(state.iterations());
    state.counters["body_bytes"] = double(bodyBytes);
}

void BM_ReleaseToChatRequest_TwoMonitors(benchmark::State& state) {
    releaseToChatRequest(state, false);
}
MIRELO_BENCHMARK(BM_ReleaseToChatRequest_TwoMonitors)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(30)
    ->Unit(benchmark::kMillisecond);

// The same over TLS: the memory calls and the chat request on the connection the identity
// calls and the warm-up left open.
void BM_ReleaseToChatRequest_TwoMonitors_Tls(benchmark::State& state) {
    releaseToChatRequest(state, true);
}
MIRELO_BENCHMARK(BM_ReleaseToChatRequest_TwoMonitors_Tls)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(30)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const int status = bench::runBenchmarks(argc, argv);
    road.reset();
    return status;
}
