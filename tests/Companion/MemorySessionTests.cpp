// The core's memory sessions over a fake of the backend proxy: when a session is made, kept
// and forgotten. A session the proxy no longer knows (a 404 for its context or its step) is
// forgotten, so the next question makes a new one; other failures keep it.

#include "CompanionFixture.h"
#include "FakeBackendProxy.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"

#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;

namespace {

// Checks when the core makes, keeps and forgets a memory session, with a FakeBackendProxy given to
// the fixture, whose calls are recorded per operation under these three path constants, and which
// can fail an operation or hold its replies for later release. Each test starts from a started
// manager signed in as db-user; ask runs one turn and waits until its /process step is answered.
// unknownSession builds the error for a session the proxy no longer knows, and the tests check
// which session ID the manager holds after each failure. One test drives MemorySessions alone,
// without the manager.
const QString kSessions = QStringLiteral("/sessions");
const QString kContext = QStringLiteral("/context");
const QString kProcess = QStringLiteral("/process");

// Both variants are UnknownMemorySessionError; the context one carries code -2 and the step one
// 404, and the tests expect each of them to make the manager forget its session.
std::exception_ptr unknownSession(const QString& operation) {
    return std::make_exception_ptr(
        operation == kContext
            ? UnknownMemorySessionError(QStringLiteral("MireloMemory"), -2,
                                        QStringLiteral("Memory context fetch request failed."))
            : UnknownMemorySessionError(QStringLiteral("MireloMemory"), 404,
                                        QStringLiteral("Memory step persistence request failed (404).")));
}

} // namespace

class MemorySessionTests : public QObject {
    Q_OBJECT

private:
    // Declared before the fixture, which is given a raw pointer to it; cleanup resets the fixture
    // before the proxy.
    std::unique_ptr<FakeBackendProxy> m_proxy;
    std::unique_ptr<CompanionFixture> m_fixture;
    std::unique_ptr<CompanionManager> m_manager;

    // runTurn can return before the step is stored, so waiting for the last /process call to be
    // answered keeps one question's session state from leaking into the next.
    void ask(const QString& question) {
        QVERIFY(m_fixture->runTurn(*m_manager, question, QStringLiteral("fine.")));
        // The step is stored after the turn; wait until it is answered.
        QTRY_VERIFY(!m_proxy->calls(kProcess).isEmpty() && m_proxy->calls(kProcess).last().answered);
    }

private slots:
    void init() {
        m_proxy = std::make_unique<FakeBackendProxy>();
        CompanionFixture::Options options;
        options.backendProxy = m_proxy.get();
        m_fixture = std::make_unique<CompanionFixture>(options);
        m_fixture->backend(); // the chat path
        m_manager = m_fixture->makeManager();
        m_manager->start();
        m_manager->elevenLabsTTSClient();
        // Sign-in must succeed, so each test has a validated account (database user db-user)
        // before its first question.
        QVERIFY(m_fixture->signIn(*m_manager));
    }
    void cleanup() {
        m_manager->stop();
        m_manager.reset();
        m_fixture.reset();
        m_proxy.reset();
    }

    void oneSessionServesEveryQuestionOfAStretch() {
        ask(QStringLiteral("first"));
        ask(QStringLiteral("second"));
        // Two questions, one /sessions call, with the goal of the first question; both context
        // calls name session-1.
        QCOMPARE(m_proxy->arguments(kSessions),
                 (QList<QStringList>{{QStringLiteral("db-user"), QStringLiteral("first")}}));
        QCOMPARE(m_proxy->arguments(kContext),
                 (QList<QStringList>{{QStringLiteral("session-1"), QStringLiteral("first")},
                                     {QStringLiteral("session-1"), QStringLiteral("second")}}));
        QCOMPARE(CompanionFixture::memorySessionId(*m_manager), QStringLiteral("session-1"));
    }

    void aSessionTheProxyNoLongerKnowsIsReplacedAtTheNextQuestion_data() {
        // Crosses the failing operation with the kind of failure: an unknown session, or a plain
        // 500.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("unknown");
        QTest::newRow("context, 404") << kContext << true;
        QTest::newRow("step, 404") << kProcess << true;
        QTest::newRow("context, other failure") << kContext << false;
        QTest::newRow("step, other failure") << kProcess << false;
    }
    void aSessionTheProxyNoLongerKnowsIsReplacedAtTheNextQuestion() {
        QFETCH(QString, operation);
        QFETCH(bool, unknown);
        ask(QStringLiteral("first"));
        // The failure is queued only for the second question and is removed again before the
        // third.
        m_proxy->failures.emplace(
            operation, unknown ? unknownSession(operation)
                               : std::make_exception_ptr(PlatformError(QStringLiteral("MireloMemory"), 500,
                                                                       QStringLiteral("failed"))));
        LogCapture log;
        ask(QStringLiteral("second"));
        // Exactly one memory warning is logged, and the turn still completes.
        QCOMPARE(log.linesStartingWith(QStringLiteral("⚠️ Memory")).size(), 1); // still non-fatal
        QCOMPARE(CompanionFixture::memorySessionId(*m_manager),
                 unknown ? std::nullopt : std::optional<QString>(QStringLiteral("session-1")));
        m_proxy->failures.clear();

        ask(QStringLiteral("third"));
        const auto sessions = m_proxy->arguments(kSessions);
        // With an unknown session the third question makes session-2 with goal "third" and stores
        // its step there; with a 500 the only /sessions call is still the one from "first", and
        // the step goes to session-1.
        QCOMPARE(sessions.size(), unknown ? 2 : 1);
        QCOMPARE(sessions.last(), (QStringList{QStringLiteral("db-user"),
                                               unknown ? QStringLiteral("third") : QStringLiteral("first")}));
        QCOMPARE(m_proxy->arguments(kProcess).last().first(),
                 unknown ? QStringLiteral("session-2") : QStringLiteral("session-1"));
    }

    // A late 404 for a session already left behind leaves the new one alone.
    void aLate404ForAnEarlierSessionKeepsTheCurrentOne() {
        // The first question's step is held unanswered so its failure can be released after a
        // newer session exists.
        m_proxy->held = {kProcess};
        QVERIFY(m_fixture->runTurn(*m_manager, QStringLiteral("first"), QStringLiteral("fine.")));
        QTRY_COMPARE(m_proxy->calls(kProcess).size(), 1);
        m_manager->startNewMemorySession();
        QCOMPARE(CompanionFixture::memorySessionId(*m_manager), std::nullopt);
        m_proxy->held.clear();
        ask(QStringLiteral("second"));
        QCOMPARE(CompanionFixture::memorySessionId(*m_manager), QStringLiteral("session-2"));

        // The held step of session-1 is now answered with an unknown-session error while session-2
        // is current; release must find that held call.
        QVERIFY(m_proxy->release(kProcess, QStringLiteral("session-1"), unknownSession(kProcess)));
        QTRY_VERIFY(m_proxy->calls(kProcess).first().answered);
        // The manager keeps session-2, so a failure only drops the session it was reported for.
        QCOMPARE(CompanionFixture::memorySessionId(*m_manager), QStringLiteral("session-2"));
    }

    // The part alone: a session is made once per account, and only for a validated one.
    void aSessionIsMadeOncePerValidatedAccount() {
        FakeBackendProxy proxy;
        // The part on its own, with a private proxy and no manager.
        MemorySessions memory(proxy);
        AccountSession account(QStringLiteral("uid-A"));
        // Before storeValidatedLogin, and with no account at all, the call finishes at once with a
        // platform error of code -1 and sends nothing.
        const auto before = memory.createMemorySessionIfNeeded(&account, QStringLiteral("g"));
        const auto none = memory.createMemorySessionIfNeeded(nullptr, QStringLiteral("g"));
        for (const auto& failed : {before, none}) {
            QVERIFY(failed.isFinished());
            QCOMPARE(platformErrorOf(failed.error())->code(), -1);
        }
        account.storeValidatedLogin(QStringLiteral("db-A"), QStringLiteral("token-A"));
        // After validation the two calls, with goals g and h, produce a single /sessions call
        // carrying db-A and the first goal, and both share session-1.
        const auto first = memory.createMemorySessionIfNeeded(&account, QStringLiteral("g"));
        const auto second = memory.createMemorySessionIfNeeded(&account, QStringLiteral("h"));
        QVERIFY(first.isFinished() && second.isFinished());
        QCOMPARE(proxy.arguments(kSessions),
                 (QList<QStringList>{{QStringLiteral("db-A"), QStringLiteral("g")}}));
        QCOMPARE(account.currentMemorySessionId(), QStringLiteral("session-1"));
    }

    void withoutAValidatedAccountNoSessionIsMade() {
        // After signOut the turn still runs, but no session or context call is made, and the
        // reason is logged as a non-fatal warning.
        m_manager->signOut();
        LogCapture log;
        QVERIFY(m_fixture->runTurn(*m_manager, QStringLiteral("q"), QStringLiteral("fine.")));
        QCOMPARE(m_proxy->calls(kSessions).size(), 0);
        QCOMPARE(m_proxy->calls(kContext).size(), 0);
        QVERIFY(log.contains(
            QStringLiteral("⚠️ Memory session creation failed (non-fatal): No database user ID — "
                           "memory session cannot be created yet.")));
    }
};

QTEST_GUILESS_MAIN(MemorySessionTests)
#include "MemorySessionTests.moc"
