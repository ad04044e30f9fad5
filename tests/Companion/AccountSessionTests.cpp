// One account's state and work: what a session delivers while it lives and drops once it is
// gone, and, on the core, that nothing an account started (its validation, a memory session
// being made, its conversation) reaches the account signed in after it. The backend proxy
// is a fake whose answers the tests hold and release.

#include "Companion/AccountSession.h"
#include "CompanionFixture.h"
#include "FakeBackendProxy.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"

#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;

namespace {

const QString kValidate = QStringLiteral("/auth/validate");
const QString kProfiles = QStringLiteral("/assistant-profiles");
const QString kSessions = QStringLiteral("/sessions");

IdentityUser user(const QString& name) {
    return IdentityUser{QStringLiteral("uid-") + name, name, name + QStringLiteral("@example.com")};
}

// A wait the test settles by hand; it ignores cancellation and settles as told.
struct HeldWork {
    std::optional<Resolver<QString>> resolver;
    Task<QString> start() {
        auto begin = [this](Resolver<QString> held) {
            resolver = held;
        };
        auto waiting = awaitCallback<QString>(std::move(begin));
        co_return co_await waiting;
    }
};

template <typename T> Task<void> collect(Task<T> task, std::optional<T>* value, std::exception_ptr* error) {
    try {
        value->emplace(co_await task);
    } catch (...) {
        *error = std::current_exception();
    }
}

} // namespace

class AccountSessionTests : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeBackendProxy> m_proxy;
    std::unique_ptr<CompanionFixture> m_fixture;
    std::unique_ptr<CompanionManager> m_manager;

    // Signs `name` in through the identity service, its token "token-<name>", and waits
    // until its validation has been asked for.
    void signIn(const QString& name) {
        const auto before = m_proxy->calls(kValidate).size();
        m_fixture->identity.token = QStringLiteral("token-") + name;
        m_fixture->identity.signIn(user(name));
        QTRY_COMPARE(m_proxy->calls(kValidate).size(), before + 1);
    }

private slots:
    void init() {
        m_proxy = std::make_unique<FakeBackendProxy>();
        m_proxy->userIdsByToken = {{QStringLiteral("token-A"), QStringLiteral("db-A")},
                                   {QStringLiteral("token-B"), QStringLiteral("db-B")}};
        CompanionFixture::Options options;
        options.backendProxy = m_proxy.get();
        m_fixture = std::make_unique<CompanionFixture>(options);
        m_fixture->backend(); // the chat path
        m_manager = m_fixture->makeManager();
        m_manager->start();
    }
    void cleanup() {
        m_manager->stop();
        m_manager.reset();
        m_fixture.reset();
        m_proxy.reset();
    }

    void boundWorkDeliversOnlyWhileTheSessionLives_data() {
        QTest::addColumn<bool>("endsFirst");
        QTest::newRow("session lives") << false;
        QTest::newRow("session ended first") << true;
    }
    void boundWorkDeliversOnlyWhileTheSessionLives() {
        QFETCH(bool, endsFirst);
        auto session = std::make_unique<AccountSession>(QStringLiteral("uid-A"));
        HeldWork work;
        QStringList delivered;
        auto deliver = [&delivered](AccountSession& account, const QString& id) {
            account.setCurrentMemorySessionId(id);
            delivered.append(id);
        };
        std::optional<QString> value;
        std::exception_ptr error;
        const auto waiter = collect(session->bind(work.start(), std::move(deliver)), &value, &error);
        QVERIFY(work.resolver);
        if (endsFirst) {
            session.reset();
        }
        // Settled even after the cancellation: the work ignores it, the session does not.
        work.resolver->resolve(QStringLiteral("s-1"));
        QTRY_VERIFY(waiter.isFinished());
        if (endsFirst) {
            QVERIFY(delivered.isEmpty());
            QVERIFY(isCancellation(error));
        } else {
            QCOMPARE(delivered, QStringList{QStringLiteral("s-1")});
            QCOMPARE(value, QStringLiteral("s-1"));
            QCOMPARE(session->currentMemorySessionId(), QStringLiteral("s-1"));
        }
    }

    void endingTheSessionCancelsItsWork() {
        auto session = std::make_unique<AccountSession>(QStringLiteral("uid-A"));
        auto waiting = []() -> Task<void> {
            auto wait = waitForever();
            co_await wait;
        };
        const auto running = waiting();
        const auto bound = session->bind(running);
        session.reset();
        QVERIFY(running.isCancelled());
        QTRY_VERIFY(bound.isFinished());
        QVERIFY(isCancellation(bound.error()));
    }

    void theHistoryKeepsTheLastTenAndANewStretchForgetsIt() {
        AccountSession session(QStringLiteral("uid-A"));
        for (int i = 1; i <= 11; ++i) {
            session.appendConversationExchange({QString::number(i), QStringLiteral("a")});
        }
        QCOMPARE(session.conversationHistory().size(), 10);
        QCOMPARE(session.conversationHistory().first().userTranscript, QStringLiteral("2"));
        session.setCurrentMemorySessionId(QStringLiteral("s-1"));
        session.forgetMemorySession(QStringLiteral("s-0"));
        QCOMPARE(session.currentMemorySessionId(), QStringLiteral("s-1"));
        session.startNewMemorySession();
        QVERIFY(session.conversationHistory().isEmpty());
        QCOMPARE(session.currentMemorySessionId(), std::nullopt);
    }

    // A signs out while its validation is under way; B signs in; A's answer comes last.
    void aValidationAnsweredAfterSignOutNeverReachesTheNextAccount() {
        m_proxy->held = {kValidate};
        signIn(QStringLiteral("A"));
        m_manager->signOut();
        signIn(QStringLiteral("B"));
        QVERIFY(m_proxy->release(kValidate, QStringLiteral("token-B")));
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 2);
        m_proxy->release(kValidate, QStringLiteral("token-A"));
        m_fixture->advance(0);

        // B's profiles go with B's token, and B's memory with B's database id.
        QTRY_COMPARE(m_proxy->arguments(kProfiles).last(), QStringList{QStringLiteral("token-B")});
        const auto creating = m_manager->createMemorySessionIfNeeded(QStringLiteral("first question"));
        QTRY_VERIFY(creating.isFinished());
        QCOMPARE(m_proxy->arguments(kSessions),
                 (QList<QStringList>{{QStringLiteral("db-B"), QStringLiteral("first question")}}));
        // A's request was given up with its account.
        QVERIFY(m_proxy->calls(kValidate).first().cancelled);
    }

    // The same when A's answer comes while nobody is signed in.
    void aValidationAnsweredWhileSignedOutIsDropped() {
        m_proxy->held = {kValidate};
        signIn(QStringLiteral("A"));
        LogCapture log;
        m_manager->signOut();
        m_proxy->release(kValidate);
        m_fixture->advance(0);
        QVERIFY(log.lines().filter(QStringLiteral("database user ID stored")).isEmpty());
        QCOMPARE(m_proxy->calls(kProfiles).size(), 1); // only the one at start
        QVERIFY(m_proxy->calls(kValidate).first().cancelled);
    }

    void aMemorySessionMadeForASignedOutAccountIsNotTheNextOnes() {
        signIn(QStringLiteral("A"));
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 2);
        m_proxy->held = {kSessions};
        const auto creatingForA = m_manager->createMemorySessionIfNeeded(QStringLiteral("from A"));
        m_manager->signOut();
        m_proxy->held.clear();
        signIn(QStringLiteral("B"));
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 3);
        m_proxy->release(kSessions);
        QTRY_VERIFY(creatingForA.isFinished());

        const auto creatingForB = m_manager->createMemorySessionIfNeeded(QStringLiteral("from B"));
        QTRY_VERIFY(creatingForB.isFinished());
        QCOMPARE(m_proxy->arguments(kSessions),
                 (QList<QStringList>{{QStringLiteral("db-A"), QStringLiteral("from A")},
                                     {QStringLiteral("db-B"), QStringLiteral("from B")}}));
        QCOMPARE(m_manager->currentMemorySessionId(), QStringLiteral("session-1"));
        QVERIFY(isCancellation(creatingForA.error()));
        QVERIFY(m_proxy->calls(kSessions).first().cancelled);
    }

    void signOutForgetsTheConversationSoTheNextAccountSendsNone() {
        signIn(QStringLiteral("A"));
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 2);
        QVERIFY(m_fixture->runTurn(*m_manager, QStringLiteral("secret of A"), QStringLiteral("noted.")));
        QCOMPARE(m_manager->conversationHistory().size(), 1);
        m_manager->signOut();
        QVERIFY(m_manager->conversationHistory().isEmpty());
        signIn(QStringLiteral("B"));
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 3);
        QVERIFY(m_fixture->runTurn(*m_manager, QStringLiteral("hello"), QStringLiteral("hi.")));
        const auto chat = m_fixture->backend().requests("POST", QStringLiteral("/chat")).last();
        QVERIFY2(!chat.body.contains("secret of A"), chat.body.constData());
        QCOMPARE(m_manager->conversationHistory().size(), 1);
    }

    // The identity service reports the same user again: the account goes on.
    void theSameAccountReportedAgainKeepsItsSession() {
        signIn(QStringLiteral("A"));
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 2);
        QVERIFY(m_fixture->runTurn(*m_manager, QStringLiteral("q"), QStringLiteral("a.")));
        m_fixture->identity.signIn(std::nullopt);
        m_fixture->identity.signIn(user(QStringLiteral("A")));
        m_fixture->advance(0);
        QCOMPARE(m_proxy->calls(kValidate).size(), 1);
        QCOMPARE(m_manager->conversationHistory().size(), 1);
        QCOMPARE(m_manager->currentMemorySessionId(), QStringLiteral("session-1"));
    }
};

QTEST_GUILESS_MAIN(AccountSessionTests)
#include "AccountSessionTests.moc"
