// The backend proxy client on a loopback fake of the proxy: what each call sends, and what
// each answer becomes (a value, nothing, or which failure).

#include "Clients/BackendProxyClient.h"
#include "fakes/FakeBackend.h"

#include <QJsonArray>
#include "Support/HttpClient.h"
#include <QTest>

using namespace mirelo;
using namespace mirelo::fakes;

// Lets MemoryStepPoint be held in a QVariant, which QTest::addColumn needs for the point rows.
Q_DECLARE_METATYPE(mirelo::MemoryStepPoint)

namespace {

// What a finished call gave: its value, or the failure it ended with.
template <typename T> struct Outcome {
    // Holds the result when the call returned, and stays empty when it threw.
    std::optional<T> value;
    // The thrown exception; null when the call returned.
    std::exception_ptr error;
    // Set last, after value or error, and polled by the wait loop.
    bool finished = false;
};

// Awaits the call and records how it ended through the pointer, so the Outcome must outlive this
// coroutine. Any exception type is kept.
template <typename T> Task<void> collect(Task<T> call, Outcome<T>* outcome) {
    try {
        outcome->value.emplace(co_await call);
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->finished = true;
}

// A Task<void> has no value to keep, so success is recorded as true.
Task<void> collectVoid(Task<void> call, Outcome<bool>* outcome) {
    try {
        co_await call;
        outcome->value = true;
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->finished = true;
}

// "domain code description", with " unknown session" for the 404 error type.
QString failureOf(const std::exception_ptr& error) {
    try {
        // Rethrows to find the exception's type. The strings built here are what the tests compare
        // against.
        std::rethrow_exception(error);
    } catch (const UnknownMemorySessionError& unknown) {
        return QStringLiteral("%1 %2 %3 unknown session")
            .arg(unknown.domain())
            .arg(unknown.code())
            .arg(unknown.localizedDescription());
    } catch (const PlatformError& failure) {
        return QStringLiteral("%1 %2 %3")
            .arg(failure.domain())
            .arg(failure.code())
            .arg(failure.localizedDescription());
    } catch (...) {
        // Any other exception type gives "other".
        return QStringLiteral("other");
    }
}

// The path the token-validation call posts to.
const QString kValidate = QStringLiteral("/auth/validate");

} // namespace

class BackendProxyClientTests : public QObject {
    Q_OBJECT

private:
    // All three are created fresh in init for each test.
    std::unique_ptr<FakeBackend> m_backend;
    std::unique_ptr<HttpClient> m_network;
    std::unique_ptr<BackendProxyClient> m_client;

    // Starts the call and keeps its coroutine alive in running while QTest::qWaitFor spins the
    // event loop, up to qWaitFor's default time. running is declared after outcome, so it is
    // destroyed first and cannot write into a gone Outcome.
    template <typename T> Outcome<T> finish(Task<T> call) {
        Outcome<T> outcome;
        const auto running = collect(std::move(call), &outcome);
        if (!QTest::qWaitFor([&] { return outcome.finished; })) {
            // qFatal ends the whole test program, not just this test.
            qFatal("the call never ended");
        }
        return outcome;
    }

    // The same wait as finish, for calls that give no value.
    Outcome<bool> finishVoid(Task<void> call) {
        Outcome<bool> outcome;
        const auto running = collectVoid(std::move(call), &outcome);
        if (!QTest::qWaitFor([&] { return outcome.finished; })) {
            qFatal("the call never ended");
        }
        return outcome;
    }

    // Any count other than one gives an empty RecordedRequest, whose headers and body then fail
    // the test's comparisons.
    RecordedRequest onlyRequest() {
        const auto requests = m_backend->requests();
        return requests.size() == 1 ? requests.first() : RecordedRequest{};
    }

private slots:
    // Each test gets a fresh fake on its own loopback port and a client pointed at it.
    void init() {
        m_backend = std::make_unique<FakeBackend>();
        QVERIFY(m_backend->listen());
        m_network = std::make_unique<HttpClient>();
        m_client = std::make_unique<BackendProxyClient>(*m_network, m_backend->baseURL());
    }
    void cleanup() {
        // Reset in reverse order of creation, so the client goes before the HttpClient it was
        // given.
        m_client.reset();
        m_network.reset();
        m_backend.reset();
    }

    void validationSendsTheTokenAndReturnsTheUserId() {
        m_backend->route(
            "POST", kValidate,
            FakeResponse::json(200, {{"user", QJsonObject{{"id", "db-7"}, {"email", "a@b.c"}}}}));
        // The value is the id inside the nested user object; the email is not used.
        const auto outcome = finish(m_client->validateFirebaseIDToken(QStringLiteral("token-1")));
        QCOMPARE(outcome.value, QStringLiteral("db-7"));
        const auto request = onlyRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer token-1"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        // The token is the only input: the POST carries no body.
        QVERIFY(request.body.isEmpty());
    }

    void validationFailuresSayWhy_data() {
        QTest::addColumn<FakeResponse>("response");
        QTest::addColumn<QString>("failure");
        QTest::newRow("refused") << FakeResponse::json(401, {{"error", "bad token"}})
                                 << "MireloWorkerProxy 401 Worker auth validation failed (401).";
        // An empty 204 body fails parsing in the JSON decoding domain rather than counting as
        // success.
        QTest::newRow("204 without a body")
            << FakeResponse::text(204, "")
            << "JSONDecoding 4864 The data couldn’t be read because it isn’t in "
               "the correct format. (illegal value)";
        // A 200 without user.id fails too.
        QTest::newRow("no user id") << FakeResponse::json(200, {{"user", QJsonObject{}}})
                                    << "JSONDecoding 4864 The auth validation response has no user id.";
    }
    void validationFailuresSayWhy() {
        QFETCH(FakeResponse, response);
        QFETCH(QString, failure);
        m_backend->route("POST", kValidate, response);
        const auto outcome = finish(m_client->validateFirebaseIDToken(QStringLiteral("token-1")));
        QVERIFY(!outcome.value);
        QCOMPARE(failureOf(outcome.error), failure);
    }

    void profilesAreAuthorisedOnlyWithATokenAndTakenOnlyFrom200_data() {
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("profiles"); // -1: none
        QTest::newRow("with a token") << std::optional<QString>(QStringLiteral("token-1")) << 200 << 1;
        QTest::newRow("without") << std::optional<QString>() << 200 << 1;
        // Only 200 is taken: a 201 with profiles still gives none.
        QTest::newRow("201 is ignored") << std::optional<QString>() << 201 << -1;
        // A 401 gives no profiles and no error.
        QTest::newRow("refused") << std::optional<QString>() << 401 << -1;
    }
    void profilesAreAuthorisedOnlyWithATokenAndTakenOnlyFrom200() {
        QFETCH(std::optional<QString>, token);
        QFETCH(int, status);
        QFETCH(int, profiles);
        const QJsonObject profile{{"id", "tutor"}, {"title", "Tutor"}, {"system_prompt", "be patient."}};
        m_backend->route("GET", QStringLiteral("/assistant-profiles"),
                         FakeResponse::json(status, {{"profiles", QJsonArray{profile}}}));
        const auto outcome = finish(m_client->fetchAssistantProfiles(token));
        // None of these statuses makes the call throw.
        QVERIFY(!outcome.error);
        // outcome.value wraps the call's own optional, which is empty when the status is not 200;
        // the row marks that as -1.
        QCOMPARE(outcome.value->has_value() ? int((*outcome.value)->size()) : -1, profiles);
        const auto request = onlyRequest();
        // The Authorization header is sent only when a token is given.
        QCOMPARE(request.hasHeader("Authorization"), token.has_value());
        if (token) {
            QCOMPARE(request.header("Authorization"), "Bearer " + token->toUtf8());
        }
    }

    void aProfileListMissingAMemberFailsWhole() {
        m_backend->route(
            "GET", QStringLiteral("/assistant-profiles"),
            FakeResponse::json(200, {{"profiles", QJsonArray{QJsonObject{{"id", "x"}, {"title", "X"}}}}}));
        // The single profile lacks system_prompt, and the whole list fails rather than that entry
        // being skipped.
        const auto outcome = finish(m_client->fetchAssistantProfiles(std::nullopt));
        QCOMPARE(failureOf(outcome.error),
                 QStringLiteral("JSONDecoding 4864 A profile lacks a required member."));
    }

    void memoryCallsSendTheirBodies() {
        m_backend->route("POST", QStringLiteral("/sessions"),
                         FakeResponse::json(200, {{"session", QJsonObject{{"id", "s-1"}}}}));
        // The "*" stands for the session id segment, so any id reaches these answers.
        m_backend->route(
            "POST", QStringLiteral("/sessions/*/context"),
            FakeResponse::json(200, {{"context", QJsonObject{{"goal", "learn"},
                                                             {"recentSteps", QJsonArray{QJsonObject{
                                                                                 {"user_instruction", "q"},
                                                                             }}}}}}));
        m_backend->route("POST", QStringLiteral("/sessions/*/process"),
                         FakeResponse::json(200, {{"ok", true}}));

        QCOMPARE(
            finish(m_client->createMemorySession(QStringLiteral("db-1"), QStringLiteral("the goal"))).value,
            QStringLiteral("s-1"));
        const auto context =
            finish(m_client->fetchMemoryContext(QStringLiteral("s-1"), QStringLiteral("now")));
        QCOMPARE(context.value->goal, QStringLiteral("learn"));
        // A step given only user_instruction has its second member empty.
        QCOMPARE(context.value->recentSteps,
                 (QList<MemoryStepForContext>{{QStringLiteral("q"), std::nullopt}}));
        // The coordinates 640.9 and -3.7 are sent as 640 and -3, cut toward zero rather than
        // rounded.
        const MemoryStepPoint point{QPointF(640.9, -3.7), QStringLiteral("Save"), 2};
        QVERIFY(finishVoid(m_client->storeMemoryStep(QStringLiteral("s-1"), QStringLiteral("q"),
                                                     QStringLiteral("a"), point))
                    .value);
        QVERIFY(finishVoid(m_client->storeMemoryStep(QStringLiteral("s-1"), QStringLiteral("q2"),
                                                     QStringLiteral("b"), std::nullopt))
                    .value);

        const auto requests = m_backend->requests();
        // Four requests: create, context and two steps.
        QCOMPARE(requests.size(), 4);
        for (const auto& request : requests) {
            // Every memory call sends JSON and no Authorization header.
            QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
            QVERIFY(!request.hasHeader("Authorization"));
        }
        QCOMPARE(requests[0].json(), (QJsonObject{{"userId", "db-1"}, {"goal", "the goal"}}));
        QCOMPARE(requests[1].path, QByteArray("/sessions/s-1/context"));
        // The context fetch sends the user input as its body.
        QCOMPARE(requests[1].json(), (QJsonObject{{"userInput", "now"}}));
        QCOMPARE(requests[2].path, QByteArray("/sessions/s-1/process"));
        QCOMPARE(requests[2].json(),
                 (QJsonObject{
                     {"userInstruction", "q"},
                     {"aiOutput",
                      QJsonObject{{"speech", "a"},
                                  {"point",
                                   QJsonObject{{"x", 640}, {"y", -3}, {"label", "Save"}, {"screen", 2}}}}}}));
        // A step without a point sends {"type":"none"} in its place.
        QCOMPARE(requests[3].json()["aiOutput"].toObject()["point"].toObject(),
                 (QJsonObject{{"type", "none"}}));
    }

    // A 404 for a session says the proxy no longer knows it; other refusals do not.
    void memoryRefusalsSayWhetherTheSessionIsUnknown_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("failure");
        // Creation has no unknown-session case: 404 and 500 give the same failure.
        QTest::newRow("create, 404") << "create" << 404 << "MireloMemory -3 Memory session creation failed.";
        QTest::newRow("create, 500") << "create" << 500 << "MireloMemory -3 Memory session creation failed.";
        // The context fetch uses code -2 whatever the status, but a 404 marks the session unknown.
        QTest::newRow("context, 404")
            << "context" << 404 << "MireloMemory -2 Memory context fetch request failed. unknown session";
        QTest::newRow("context, 500")
            << "context" << 500 << "MireloMemory -2 Memory context fetch request failed.";
        // Step storage puts the status in its code and message. Only 404 marks the session
        // unknown; 410 does not.
        QTest::newRow("process, 404")
            << "process" << 404
            << "MireloMemory 404 Memory step persistence request failed (404). unknown session";
        QTest::newRow("process, 500")
            << "process" << 500 << "MireloMemory 500 Memory step persistence request failed (500).";
        QTest::newRow("process, 410")
            << "process" << 410 << "MireloMemory 410 Memory step persistence request failed (410).";
    }
    void memoryRefusalsSayWhetherTheSessionIsUnknown() {
        QFETCH(QString, call);
        QFETCH(int, status);
        QFETCH(QString, failure);
        m_backend->route("POST", QStringLiteral("/sessions"), FakeResponse::json(status, {{"error", "no"}}));
        // One route answers both per-session calls.
        m_backend->route("POST", QStringLiteral("/sessions/*/*"),
                         FakeResponse::json(status, {{"error", "no"}}));
        std::exception_ptr error;
        if (call == QLatin1String("create")) {
            error = finish(m_client->createMemorySession(QStringLiteral("db-1"), QStringLiteral("g"))).error;
        } else if (call == QLatin1String("context")) {
            error = finish(m_client->fetchMemoryContext(QStringLiteral("s-1"), QStringLiteral("q"))).error;
        } else {
            error = finishVoid(m_client->storeMemoryStep(QStringLiteral("s-1"), QStringLiteral("q"),
                                                         QStringLiteral("a"), std::nullopt))
                        .error;
        }
        QCOMPARE(failureOf(error), failure);
    }

    // A session id is one segment of the path, whatever it holds; segments the network layer
    // would rewrite before sending are refused, not sent elsewhere.
    void aSessionIdStaysOneSegmentOfThePath_data() {
        QTest::addColumn<QString>("sessionId");
        QTest::addColumn<QByteArray>("encoded"); // empty: refused
        // '/', '?' and '#' are percent-encoded, so they stay inside the segment instead of
        // starting a new segment, a query or a fragment.
        QTest::newRow("slashes and a query")
            << QStringLiteral("a/../b?c#d") << QByteArray("a%2F..%2Fb%3Fc%23d");
        // Rows with an empty encoding expect both calls to be refused before any request.
        QTest::newRow("a dot-dot segment") << QStringLiteral("..") << QByteArray();
        QTest::newRow("a dot segment") << QStringLiteral(".") << QByteArray();
        QTest::newRow("a dot and one character") << QStringLiteral(".a") << QByteArray();
        // Here the slash is encoded to ".%2F" and the id is sent.
        QTest::newRow("a dot and an encoded character") << QStringLiteral("./") << QByteArray(".%2F");
        QTest::newRow("a dot and two characters") << QStringLiteral(".ab") << QByteArray(".ab");
        QTest::newRow("three dots") << QStringLiteral("...") << QByteArray("...");
    }
    void aSessionIdStaysOneSegmentOfThePath() {
        QFETCH(QString, sessionId);
        QFETCH(QByteArray, encoded);
        m_backend->route("POST", QStringLiteral("/sessions/*/context"),
                         FakeResponse::json(200, {{"context", QJsonObject{{"recentSteps", QJsonArray{}}}}}));
        m_backend->route("POST", QStringLiteral("/sessions/*/process"),
                         FakeResponse::json(200, {{"ok", true}}));
        const auto context = finish(m_client->fetchMemoryContext(sessionId, QStringLiteral("q")));
        const auto step = finishVoid(
            m_client->storeMemoryStep(sessionId, QStringLiteral("q"), QStringLiteral("a"), std::nullopt));
        QByteArrayList paths;
        for (const auto& request : m_backend->requests()) {
            paths.append(request.path);
        }
        if (encoded.isEmpty()) {
            QCOMPARE(failureOf(context.error), QStringLiteral("MireloMemory -1 Invalid context URL."));
            QCOMPARE(failureOf(step.error), QStringLiteral("MireloMemory -1 Invalid session process URL."));
            // A refused id sends nothing to the fake.
            QVERIFY(paths.isEmpty());
        } else {
            // Both calls succeed, and each path carries the id exactly as encoded.
            QVERIFY(context.value && step.value);
            QCOMPARE(paths, (QByteArrayList{"/sessions/" + encoded + "/context",
                                            "/sessions/" + encoded + "/process"}));
        }
    }

    // A stored point carries what it has, its coordinates as whole numbers of any size.
    void aStoredPointHoldsWhatItHas_data() {
        QTest::addColumn<MemoryStepPoint>("point");
        QTest::addColumn<QByteArray>("sent");
        // Without a label or screen, only x and y are sent.
        QTest::newRow("no label, no screen") << MemoryStepPoint{QPointF(12, 34), std::nullopt, std::nullopt}
                                             << QByteArray(R"({"x":12,"y":34})");
        // 1e20 is beyond qint64 and is held to its largest value, 9223372036854775807.
        QTest::newRow("a coordinate beyond the integer range")
            << MemoryStepPoint{QPointF(1e20, 5), QStringLiteral("edge"), std::nullopt}
            << QByteArray(R"({"label":"edge","x":9223372036854775807,"y":5})");
    }
    void aStoredPointHoldsWhatItHas() {
        QFETCH(MemoryStepPoint, point);
        QFETCH(QByteArray, sent);
        m_backend->route("POST", QStringLiteral("/sessions/*/process"),
                         FakeResponse::json(200, {{"ok", true}}));
        QVERIFY(finishVoid(m_client->storeMemoryStep(QStringLiteral("s-1"), QStringLiteral("q"),
                                                     QStringLiteral("a"), point))
                    .value);
        const auto body = onlyRequest().body;
        // The substring check needs the exact member order. QJsonObject keeps its keys sorted, so
        // label comes before x and y.
        QVERIFY2(body.contains(R"("point":)" + sent), body.constData());
    }

    void unusableAddressesFailBeforeAnyRequest() {
        // A base address that does not parse as a URL.
        m_client = std::make_unique<BackendProxyClient>(*m_network, QStringLiteral("not a url"));
        QCOMPARE(failureOf(finish(m_client->validateFirebaseIDToken(QStringLiteral("t"))).error),
                 QStringLiteral("MireloWorkerProxy -1 Invalid worker URL."));
        // Profiles fail softly: a value holding nothing rather than an exception.
        const auto profiles = finish(m_client->fetchAssistantProfiles(std::nullopt));
        QVERIFY(profiles.value && !*profiles.value);
        // Session creation fails with code -2 here, while refused ids for context and step storage
        // use -1.
        QCOMPARE(
            failureOf(finish(m_client->createMemorySession(QStringLiteral("d"), QStringLiteral("g"))).error),
            QStringLiteral("MireloMemory -2 Invalid sessions URL."));
        // A usable base again, for the ids that must be refused.
        m_client = std::make_unique<BackendProxyClient>(*m_network, m_backend->baseURL());
        QCOMPARE(
            failureOf(finish(m_client->fetchMemoryContext(QStringLiteral(".."), QStringLiteral("q"))).error),
            QStringLiteral("MireloMemory -1 Invalid context URL."));
        QCOMPARE(failureOf(finishVoid(m_client->storeMemoryStep(QStringLiteral("."), QStringLiteral("q"),
                                                                QStringLiteral("a"), std::nullopt))
                               .error),
                 QStringLiteral("MireloMemory -1 Invalid session process URL."));
        // None of these failures reached the fake.
        QVERIFY(m_backend->requests().isEmpty());
    }
};

QTEST_GUILESS_MAIN(BackendProxyClientTests)
#include "BackendProxyClientTests.moc"
