#pragma once

// Builds a CompanionManager from the fakes of its seams, with a private user-defaults file
// and virtual time, and drives its published state the way the program does: through
// sign-in, the dictation flags and real turns answered by a fake backend proxy.
// Main thread. A manager made here must be destroyed before the fixture.

#include "Clients/BackendProxyClient.h"
#include "Clients/ClaudeAPI.h"
#include "Companion/CompanionManager.h"
#include "CoreFakes.h"
#include "FakeSessionLockMonitor.h"
#include "Support/Bundle.h"
#include "Support/NotificationCenter.h"
#include "Support/UserDefaults.h"
#include "Support/VirtualClock.h"
#include "TestSupport/ScopedUserDefaults.h"
#include "fakes/FakeBackend.h"
#include "fakes/FakeScreenCapture.h"
#include "fakes/FakeSpeechSynthesizer.h"

#include <QJsonArray>
#include <QJsonObject>
#include "Support/HttpClient.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace mirelo::testing {

struct CompanionFixtureOptions {
    // Stored before the manager is made; absent: the default (on).
    std::optional<bool> persistentCursor;
    // The fake dictation's start waits until its task is cancelled.
    bool dictationHoldsStart = false;
    FakeTextToSpeech::Mode speechMode = FakeTextToSpeech::Mode::startsAtOnce;
    // Stands in for the fake dictation (a real dictation manager, say).
    std::function<std::unique_ptr<DictationControl>()> makeDictation;
    // Stands in for the fake shortcut monitor (the real one on a fake input source, say).
    std::function<std::unique_ptr<ShortcutMonitorControl>()> makeShortcutMonitor;
    // Off: the program's own clock (for tests on the real desktop).
    bool virtualTime = true;
    // Stands in for the backend proxy client on the fake backend.
    BackendProxy* backendProxy = nullptr;
};

class CompanionFixture {
public:
    using Options = CompanionFixtureOptions;


    CompanionFixture()
        : CompanionFixture(Options()) {}
    explicit CompanionFixture(Options options)
        : m_options(std::move(options))
        , m_defaults(m_folder.filePath(QStringLiteral("defaults.conf"))) {
        if (m_options.virtualTime) {
            m_time.emplace();
        }
        if (m_options.persistentCursor) {
            defaults().set(DefaultsKey::isBrisolCursorEnabled, *m_options.persistentCursor);
        }
    }

    // The waits the managers' end cancelled resume on a later turn of the loop: they get that
    // turn here, while the fakes and the network they may still touch are all here.
    ~CompanionFixture() { QCoreApplication::sendPostedEvents(); }

    UserDefaults& defaults() { return m_defaults.defaults(); }
    // Virtual time only.
    VirtualClock& clock() { return m_time->clock(); }
    // Delivers posted events and what falls due in `seconds`.
    void advance(double seconds = 0) { m_time->advance(seconds); }

    // The backend proxy on loopback, started on first use, with the routes a signed-in turn
    // takes: the validation ("db-user"), one assistant profile ("tutor"), a memory session
    // ("session-1") with an empty context, stored steps, and the reply "fine.".
    fakes::FakeBackend& backend() {
        if (!m_backend) {
            using fakes::FakeResponse;
            m_backend = std::make_unique<fakes::FakeBackend>();
            if (!m_backend->listen()) {
                qFatal("the fake backend proxy cannot listen");
            }
            m_backend->route("POST", QStringLiteral("/auth/validate"),
                             FakeResponse::json(200, {{"user", QJsonObject{{"id", "db-user"}}}}));
            m_backend->route(
                "GET", QStringLiteral("/assistant-profiles"),
                FakeResponse::json(200, {{"profiles", QJsonArray{QJsonObject{
                                                          {"id", "tutor"},
                                                          {"title", "Tutor"},
                                                          {"system_prompt", "you are a patient tutor."},
                                                      }}}}));
            m_backend->route("POST", QStringLiteral("/sessions"),
                             FakeResponse::json(200, {{"session", QJsonObject{{"id", "session-1"}}}}));
            m_backend->route(
                "POST", QStringLiteral("/sessions/*/context"),
                FakeResponse::json(
                    200, {{"context", QJsonObject{{"goal", "learn"}, {"recentSteps", QJsonArray{}}}}}));
            m_backend->route("POST", QStringLiteral("/sessions/*/process"),
                             FakeResponse::json(200, {{"ok", true}}));
            m_backend->route("POST", QStringLiteral("/chat"),
                             FakeResponse::chatStream({QStringLiteral("fine.")}));
        }
        return *m_backend;
    }

    // Requests go to the fake backend once it is started, else nowhere.
    CompanionManagerDependencies dependencies(const QString& backendBaseURL = {}) {
        CompanionManagerDependencies deps;
        deps.makeDictationManager = [this]() -> std::unique_ptr<DictationControl> {
            if (m_options.makeDictation) {
                return m_options.makeDictation();
            }
            auto fake = std::make_unique<FakeDictation>();
            fake->holdsStart = m_options.dictationHoldsStart;
            dictation = fake.get();
            return fake;
        };
        deps.makeShortcutMonitor = [this]() -> std::unique_ptr<ShortcutMonitorControl> {
            if (m_options.makeShortcutMonitor) {
                return m_options.makeShortcutMonitor();
            }
            auto fake = std::make_unique<FakeShortcutMonitor>();
            monitor = fake.get();
            return fake;
        };
        deps.makeOverlayWindowManager = [this] {
            auto fake = std::make_unique<FakeOverlay>();
            overlay = fake.get();
            return fake;
        };
        deps.makeTextInputPanelManager = [this](std::function<void(const QString&)> onSubmit) {
            auto fake = std::make_unique<FakeTextInputPanel>();
            textPanel = fake.get();
            ++textPanelsMade;
            submitTypedText = std::move(onSubmit);
            return fake;
        };
        deps.makeTextToSpeechClient = [this](const QString& proxyURL) {
            auto fake = std::make_unique<FakeTextToSpeech>();
            fake->mode = m_options.speechMode;
            tts = fake.get();
            ttsProxyURL = proxyURL;
            return fake;
        };
        deps.makeClaudeAPI = [this](const QString& apiURL, const QString& model) {
            return std::make_unique<ClaudeAPI>(m_network, apiURL, model);
        };
        deps.captureAllScreens = [this] {
            return capture.captureAllScreensAsJPEG();
        };
        deps.prepareScreenCapture = [this] {
            capture.prepare();
        };
        deps.identityClient = &identity;
        deps.permissionChecks = &permissions;
        deps.sessionLockMonitor = &sessionLock;
        deps.speechSynthesizer = &synthesizer;
        deps.analytics = &analytics;
        deps.bundle = &m_bundle;
        deps.notificationCenter = &notifications;
        deps.backendBaseURL = !backendBaseURL.isEmpty() ? backendBaseURL
                              : m_backend               ? m_backend->baseURL()
                                                        : silentBackend();
        if (m_options.backendProxy != nullptr) {
            deps.backendProxy = m_options.backendProxy;
        } else {
            m_backendProxies.push_back(std::make_unique<BackendProxyClient>(m_network, deps.backendBaseURL));
            deps.backendProxy = m_backendProxies.back().get();
        }
        return deps;
    }

    std::unique_ptr<CompanionManager> makeManager(const QString& backendBaseURL = {}) {
        return std::make_unique<CompanionManager>(dependencies(backendBaseURL));
    }

    // Onboarded, every permission granted, a remembered user.
    void setUpFully() {
        defaults().set(DefaultsKey::hasCompletedOnboarding, true);
        defaults().set(DefaultsKey::hasScreenContentPermission, true);
        permissions.grantAll();
        identity.user = defaultUser();
    }

    static IdentityUser defaultUser() {
        return IdentityUser{QStringLiteral("uid-1"), QStringLiteral("Ada"),
                            QStringLiteral("ada@example.com")};
    }

    // Signs the default user in on `manager` (started or not; made after backend()) and
    // waits until the backend has validated it and the profiles fetched after that are in.
    [[nodiscard]] bool signIn(CompanionManager& manager) {
        if (!identity.token) {
            identity.token = QStringLiteral("fake-id-token");
        }
        identity.signIn(defaultUser());
        manager.configureFirebaseAuthStateListener();
        return QTest::qWaitFor([&] { return !manager.availableAssistantProfiles().isEmpty(); });
    }

    // What the signed-in account of `manager` keeps: nothing while no account is signed in.
    static QList<ConversationExchange> conversationHistory(const CompanionManager& manager) {
        const auto* session = manager.accountSession();
        return session != nullptr ? session->conversationHistory() : QList<ConversationExchange>();
    }
    static std::optional<QString> memorySessionId(const CompanionManager& manager) {
        const auto* session = manager.accountSession();
        return session != nullptr ? session->currentMemorySessionId() : std::nullopt;
    }

    // Runs a turn on `manager` to its end, `reply` streamed from the backend in two parts.
    [[nodiscard]] bool runTurn(CompanionManager& manager, const QString& question, const QString& reply) {
        startTurn(manager, question, reply);
        return QTest::qWaitFor([&] { return manager.currentResponseTask().isFinished(); });
    }

    // Starts a turn on `manager` whose reply is `reply`, streamed in two parts.
    void startTurn(CompanionManager& manager, const QString& question, const QString& reply) {
        const auto half = reply.size() / 2;
        backend().enqueue("POST", QStringLiteral("/chat"),
                          fakes::FakeResponse::chatStream({reply.left(half), reply.mid(half)}));
        manager.sendTranscriptToClaudeWithScreenshot(question);
    }

    // A turn whose reply points at the captured display's pixel (100, 200): waits until
    // the pointing is published. The turn goes on as the mode and the speech fake say.
    [[nodiscard]] bool showPointing(CompanionManager& manager) {
        startTurn(manager, QStringLiteral("where is the button?"),
                  QStringLiteral("the button. [POINT:100,200:the button]"));
        return QTest::qWaitFor([&] { return manager.detectedElementScreenLocation().has_value(); });
    }

    RecordingAnalyticsClient analytics;
    NotificationCenter notifications;
    FakePermissionChecks permissions;
    FakeSessionLockMonitor sessionLock;
    FakeIdentityClient identity;
    fakes::FakeScreenCapture capture;
    fakes::FakeSpeechSynthesizer synthesizer;
    // The fakes the manager owns, once made.
    FakeDictation* dictation = nullptr;
    FakeShortcutMonitor* monitor = nullptr;
    FakeOverlay* overlay = nullptr;
    FakeTextInputPanel* textPanel = nullptr;
    int textPanelsMade = 0;
    FakeTextToSpeech* tts = nullptr;
    QString ttsProxyURL;
    std::function<void(const QString&)> submitTypedText;

private:
    // Where a manager made without a backend sends its requests: a server that takes the
    // connection and never answers, so no request of a test that does not look at them ends
    // (and logs) while it runs.
    QString silentBackend() {
        if (!m_silentBackend.isListening()) {
            m_silentBackend.listen(QHostAddress::LocalHost);
        }
        return QStringLiteral("http://127.0.0.1:%1").arg(m_silentBackend.serverPort());
    }

    Options m_options;
    QTemporaryDir m_folder;
    ScopedUserDefaults m_defaults;
    std::optional<ScopedVirtualClock> m_time;
    // A bundle without resources.
    Bundle m_bundle{m_folder.filePath(QStringLiteral("no-resources")), QStringLiteral("com.example.tests")};
    std::unique_ptr<fakes::FakeBackend> m_backend;
    QTcpServer m_silentBackend;
    HttpClient m_network;
    // One for each set of dependencies made, each on its base URL.
    std::vector<std::unique_ptr<BackendProxyClient>> m_backendProxies;
};

} // namespace mirelo::testing
