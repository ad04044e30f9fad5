// One account's state and work: what a session delivers while it lives and drops once it is
// gone, and, on the core, that nothing an account started (its validation, a memory session
// being made, its conversation, a question and its reply, a dictation) reaches the account
// signed in after it. The backend proxy is a fake whose answers the tests hold and release.

#include "Companion/AccountSession.h"
#include "CompanionFixture.h"
#include "FakeBackendProxy.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"

#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;
using mirelo::fakes::FakeResponse;
namespace sse = mirelo::fakes::sse;

namespace {

// The fake proxy records calls and arguments under these paths; putting a path in m_proxy->held
// keeps its answers back until release is called.
const QString kValidate = QStringLiteral("/auth/validate");
const QString kProfiles = QStringLiteral("/assistant-profiles");
const QString kSessions = QStringLiteral("/sessions");
const QString kContext = QStringLiteral("/context");
const QString kProcess = QStringLiteral("/process");
const QString kChat = QStringLiteral("/chat");
// Spoken in voice mode, shown as a bubble at the element in text mode.
const QString kReplyToA = QStringLiteral("the answer for A. [POINT:100,200:A's button]");

IdentityUser user(const QString& name) {
    return IdentityUser{QStringLiteral("uid-") + name, name, name + QStringLiteral("@example.com")};
}

// A wait the test settles by hand; it ignores cancellation and settles as told.
struct HeldWork {
    // Filled in once start reaches its wait; the test resolves it by hand to settle the task.
    std::optional<Resolver<QString>> resolver;
    Task<QString> start() {
        // begin only stores the resolver, so the awaited callback stays pending until the test
        // resolves it.
        auto begin = [this](Resolver<QString> held) {
            resolver = held;
        };
        auto waiting = awaitCallback<QString>(std::move(begin));
        co_return co_await waiting;
    }
};

// Awaits task to its end and stores either its value or the exception it threw, so a test can
// inspect cancellation once the returned task has finished.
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
    // cleanup destroys these in the reverse order of init, so the proxy outlives the fixture and
    // manager that hold a pointer to it.
    std::unique_ptr<FakeBackendProxy> m_proxy;
    std::unique_ptr<CompanionFixture> m_fixture;
    std::unique_ptr<CompanionManager> m_manager;
    // A MemorySessions of its own on the same proxy, so tests can start memory-session creation
    // for whichever account is signed in.
    std::unique_ptr<MemorySessions> m_memory;

    // A memory session for the signed-in account, made as a question's turn makes it.
    Task<QString> createMemorySession(const QString& goal) {
        return m_memory->createMemorySessionIfNeeded(m_manager->account().accountSession(), goal);
    }

    // Signs `name` in through the identity service, its token "token-<name>", and waits
    // until its validation has been asked for.
    void signIn(const QString& name) {
        // The count taken before signing in lets the wait below catch this sign-in's validation
        // even after earlier ones.
        const auto before = m_proxy->calls(kValidate).size();
        m_fixture->identity.token = QStringLiteral("token-") + name;
        m_fixture->identity.signIn(user(name));
        QTRY_COMPARE(m_proxy->calls(kValidate).size(), before + 1);
    }

private slots:
    void init() {
        m_proxy = std::make_unique<FakeBackendProxy>();
        // Validation maps each token to a database id, so later arguments show which account a
        // call was made for: token-A gives db-A and token-B gives db-B.
        m_proxy->userIdsByToken = {{QStringLiteral("token-A"), QStringLiteral("db-A")},
                                   {QStringLiteral("token-B"), QStringLiteral("db-B")}};
        CompanionFixture::Options options;
        options.backendProxy = m_proxy.get();
        m_fixture = std::make_unique<CompanionFixture>(options);
        m_fixture->backend(); // the chat path
        m_manager = m_fixture->makeManager();
        m_manager->start();
        m_memory = std::make_unique<MemorySessions>(*m_proxy);
    }
    void cleanup() {
        // The manager stops before anything it uses is destroyed.
        m_manager->stop();
        m_memory.reset();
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
        // bind ties the held work to the session; deliver runs only if the session still lives
        // when the work settles.
        const auto waiter = collect(session->bind(work.start(), std::move(deliver)), &value, &error);
        QVERIFY(work.resolver);
        if (endsFirst) {
            // The session ends while the work is still waiting.
            session.reset();
        }
        // Settled even after the cancellation: the work ignores it, the session does not.
        work.resolver->resolve(QStringLiteral("s-1"));
        QTRY_VERIFY(waiter.isFinished());
        if (endsFirst) {
            // The work itself produced 's-1', but the bound task reports cancellation and deliver
            // never ran.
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
        // waitForever never ends by itself, so only the session's end can finish the bound task.
        const auto running = waiting();
        const auto bound = session->bind(running);
        session.reset();
        // The wrapped task is already cancelled when reset returns; QTRY gives the bound task time
        // to finish after that.
        QVERIFY(running.isCancelled());
        QTRY_VERIFY(bound.isFinished());
        QVERIFY(isCancellation(bound.error()));
    }

    void theHistoryKeepsTheLastTenAndANewStretchForgetsIt() {
        AccountSession session(QStringLiteral("uid-A"));
        // Eleven exchanges with transcripts 1 to 11: the first is dropped, which leaves 2 through
        // 11.
        for (int i = 1; i <= 11; ++i) {
            session.appendConversationExchange({QString::number(i), QStringLiteral("a")});
        }
        QCOMPARE(session.conversationHistory().size(), 10);
        QCOMPARE(session.conversationHistory().first().userTranscript, QStringLiteral("2"));
        session.setCurrentMemorySessionId(QStringLiteral("s-1"));
        // Forgetting an id that is not the current one leaves the current id unchanged.
        session.forgetMemorySession(QStringLiteral("s-0"));
        QCOMPARE(session.currentMemorySessionId(), QStringLiteral("s-1"));
        // A new stretch clears both the history and the current memory session id.
        session.startNewMemorySession();
        QVERIFY(session.conversationHistory().isEmpty());
        QCOMPARE(session.currentMemorySessionId(), std::nullopt);
    }

    // A signs out while its validation is under way; B signs in; A's answer comes last.
    void aValidationAnsweredAfterSignOutNeverReachesTheNextAccount() {
        // Validation answers are held, so A's is still pending when A signs out.
        m_proxy->held = {kValidate};
        signIn(QStringLiteral("A"));
        m_manager->signOut();
        signIn(QStringLiteral("B"));
        // Releases only B's held validation, chosen by its token; A's stays held.
        QVERIFY(m_proxy->release(kValidate, QStringLiteral("token-B")));
        // Two profile calls: one from start and one for B after its validation.
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 2);
        // A's answer arrives last, once B is signed in, and advance(0) lets anything it scheduled
        // run.
        m_proxy->release(kValidate, QStringLiteral("token-A"));
        m_fixture->advance(0);

        // B's profiles go with B's token, and B's memory with B's database id.
        QTRY_COMPARE(m_proxy->arguments(kProfiles).last(), QStringList{QStringLiteral("token-B")});
        // Creating a memory session now shows which database id the signed-in session holds.
        const auto creating = createMemorySession(QStringLiteral("first question"));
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
        // Captures log lines so the test can check that A's late answer stored no database id.
        LogCapture log;
        m_manager->signOut();
        // Released while nobody is signed in.
        m_proxy->release(kValidate);
        m_fixture->advance(0);
        QVERIFY(log.lines().filter(QStringLiteral("database user ID stored")).isEmpty());
        QCOMPARE(m_proxy->calls(kProfiles).size(), 1); // only the one at start
        QVERIFY(m_proxy->calls(kValidate).first().cancelled);
    }

    void aMemorySessionMadeForASignedOutAccountIsNotTheNextOnes() {
        signIn(QStringLiteral("A"));
        // Profiles were fetched for A, so A's validation has finished and db-A is in place.
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 2);
        // Session creation is held so that A signs out while its creation is in flight.
        m_proxy->held = {kSessions};
        const auto creatingForA = createMemorySession(QStringLiteral("from A"));
        m_manager->signOut();
        // B's own session creation must go through, so nothing is held any more.
        m_proxy->held.clear();
        signIn(QStringLiteral("B"));
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 3);
        // The answer to A's creation arrives after B has signed in.
        m_proxy->release(kSessions);
        QTRY_VERIFY(creatingForA.isFinished());

        const auto creatingForB = createMemorySession(QStringLiteral("from B"));
        QTRY_VERIFY(creatingForB.isFinished());
        QCOMPARE(m_proxy->arguments(kSessions),
                 (QList<QStringList>{{QStringLiteral("db-A"), QStringLiteral("from A")},
                                     {QStringLiteral("db-B"), QStringLiteral("from B")}}));
        // A's creation ends in cancellation below, so the current id is not one delivered for A.
        QCOMPARE(CompanionFixture::memorySessionId(*m_manager), QStringLiteral("session-1"));
        QVERIFY(isCancellation(creatingForA.error()));
        QVERIFY(m_proxy->calls(kSessions).first().cancelled);
    }

    void signOutForgetsTheConversationSoTheNextAccountSendsNone() {
        signIn(QStringLiteral("A"));
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 2);
        // runTurn completes a whole turn with the question 'secret of A' and the reply 'noted.',
        // which adds one exchange.
        QVERIFY(m_fixture->runTurn(*m_manager, QStringLiteral("secret of A"), QStringLiteral("noted.")));
        QCOMPARE(CompanionFixture::conversationHistory(*m_manager).size(), 1);
        m_manager->signOut();
        QVERIFY(CompanionFixture::conversationHistory(*m_manager).isEmpty());
        signIn(QStringLiteral("B"));
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 3);
        QVERIFY(m_fixture->runTurn(*m_manager, QStringLiteral("hello"), QStringLiteral("hi.")));
        const auto chat = m_fixture->backend().requests("POST", QStringLiteral("/chat")).last();
        // B's chat body must not carry A's question; on failure the body is printed.
        QVERIFY2(!chat.body.contains("secret of A"), chat.body.constData());
        QCOMPARE(CompanionFixture::conversationHistory(*m_manager).size(), 1);
    }

    // A asks; its question is held at one of its waits when A signs out and B signs in (or B
    // signs in in A's place); then the wait is answered. Nothing of A's question goes out,
    // shows, speaks or is counted after A has gone, what was in flight is given up, and it
    // ends as quietly as a cancelled turn.
    void aQuestionEndsWithTheAccountThatAskedIt_data() {
        QTest::addColumn<QString>("heldAt");
        QTest::addColumn<PromptInputMode>("mode");
        QTest::addColumn<bool>("signsOut");
        // Each row names the wait A's question is held at; with signsOut false, B signs in while A
        // is still signed in.
        const auto voice = PromptInputMode::speaking;
        QTest::newRow("ID token") << "token" << voice << true;
        QTest::newRow("memory session") << "session" << voice << true;
        QTest::newRow("memory context") << "context" << voice << true;
        QTest::newRow("chat stream") << "chat" << voice << true;
        QTest::newRow("chat stream of a typed question") << "chat" << PromptInputMode::text << true;
        QTest::newRow("text-to-speech") << "speech" << voice << true;
        QTest::newRow("reply being spoken") << "playing" << voice << true;
        QTest::newRow("chat stream, B in A's place") << "chat" << voice << false;
        QTest::newRow("reply being spoken, B in A's place") << "playing" << voice << false;
    }
    void aQuestionEndsWithTheAccountThatAskedIt() {
        QFETCH(QString, heldAt);
        QFETCH(PromptInputMode, mode);
        QFETCH(bool, signsOut);
        auto& backend = m_fixture->backend();
        auto& analytics = m_fixture->analytics;
        const auto chatRequests = [&backend] {
            return backend.requests("POST", kChat).size();
        };
        signIn(QStringLiteral("A"));
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 2);
        m_manager->setPromptInputMode(mode);
        m_manager->elevenLabsTTSClient();
        auto& speech = *m_fixture->tts;
        // Only the speech row holds playback at its start; every other row starts speaking at
        // once.
        speech.mode = heldAt == QLatin1String("speech") ? FakeTextToSpeech::Mode::waitsForStart
                                                        : FakeTextToSpeech::Mode::startsAtOnce;
        if (heldAt == QLatin1String("token")) {
            m_fixture->identity.holdsNextIdToken = true;
        } else if (heldAt == QLatin1String("session")) {
            m_proxy->held = {kSessions};
        } else if (heldAt == QLatin1String("context")) {
            m_proxy->held = {kContext};
        }
        // The reply is split at '[', between the spoken text and the POINT tag, so a stall between
        // the halves leaves the tag unsent.
        const auto half = kReplyToA.indexOf(QLatin1Char('['));
        if (heldAt == QLatin1String("chat")) {
            // The chat row stalls the stream after the first half, which keeps the turn inside the
            // chat stream.
            backend.enqueue("POST", kChat,
                            FakeResponse(200)
                                .send(sse::messageStart() + sse::textDelta(kReplyToA.left(half)))
                                .stall()
                                .send(sse::textDelta(kReplyToA.mid(half)) + sse::messageEnd()));
        } else {
            backend.enqueue("POST", kChat,
                            FakeResponse::chatStream({kReplyToA.left(half), kReplyToA.mid(half)}));
        }
        if (mode == PromptInputMode::text) {
            m_manager->handleTypedQuestion(QStringLiteral("A's question"));
        } else {
            m_manager->sendTranscriptToClaudeWithScreenshot(QStringLiteral("A's question"));
        }
        // Waits until the question reaches its chosen wait; in the playing row, the turn has
        // already finished and its reply is playing.
        if (heldAt == QLatin1String("token")) {
            QTRY_VERIFY(m_fixture->identity.isHoldingIdToken());
        } else if (heldAt == QLatin1String("session")) {
            QTRY_COMPARE(m_proxy->calls(kSessions).size(), 1);
        } else if (heldAt == QLatin1String("context")) {
            QTRY_COMPARE(m_proxy->calls(kContext).size(), 1);
        } else if (heldAt == QLatin1String("chat")) {
            QTRY_COMPARE(chatRequests(), 1);
        } else if (heldAt == QLatin1String("speech")) {
            QTRY_VERIFY(speech.isWaitingForStart());
        } else {
            QTRY_VERIFY(m_manager->currentResponseTask().isFinished());
            QVERIFY(speech.isPlaying());
        }
        // Counts taken before A leaves; anything added after them would come from A's question
        // going on.
        const auto turnOfA = m_manager->currentResponseTask();
        const auto chatRequestsBefore = chatRequests();
        const auto spokenBefore = speech.spoken;
        const auto eventsBefore = analytics.events.size();
        const auto storedStepsBefore = m_proxy->calls(kProcess).size();

        if (signsOut) {
            m_manager->signOut();
            // Signing out stops A's playback at once.
            QVERIFY(!speech.isPlaying());
        }
        signIn(QStringLiteral("B"));
        QVERIFY(!speech.isPlaying());
        // Three profile calls: one from start, one for A and one for B.
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 3);
        // The held wait is answered only now, after A has gone.
        if (heldAt == QLatin1String("token")) {
            m_fixture->identity.releaseIdToken();
        } else if (heldAt == QLatin1String("session")) {
            m_proxy->release(kSessions);
        } else if (heldAt == QLatin1String("context")) {
            m_proxy->release(kContext);
        } else if (heldAt == QLatin1String("chat")) {
            backend.releaseStalled();
        } else if (heldAt == QLatin1String("speech")) {
            speech.startPlayback();
        }
        // A's turn must finish, and advance(0) then runs whatever it scheduled.
        QTRY_VERIFY(turnOfA.isFinished());
        m_fixture->advance(0);

        // None of these may change: no further chat request, speech, analytics event or stored
        // step, and the pointer, bubble and text display stay empty.
        QCOMPARE(chatRequests(), chatRequestsBefore);
        QCOMPARE(speech.spoken, spokenBefore);
        QVERIFY(!speech.isPlaying());
        QVERIFY(m_fixture->synthesizer.spokenLines.isEmpty());
        QCOMPARE(analytics.names().mid(eventsBefore), QStringList{});
        QCOMPARE(m_proxy->calls(kProcess).size(), storedStepsBefore);
        QCOMPARE(m_manager->detectedElementScreenLocation(), std::nullopt);
        QCOMPARE(m_manager->detectedElementBubbleText(), std::nullopt);
        QCOMPARE(m_manager->textModeDisplayText(), QString());
        QCOMPARE(m_manager->voiceState(), CompanionVoiceState::idle);
        QVERIFY(CompanionFixture::conversationHistory(*m_manager).isEmpty());
        // Any memory session made in this test was made for A's database id.
        for (const auto& arguments : m_proxy->arguments(kSessions)) {
            QCOMPARE(arguments.first(), QStringLiteral("db-A"));
        }
        // Each held wait must have been given up, not just ignored.
        if (heldAt == QLatin1String("token")) {
            QCOMPARE(m_fixture->identity.idTokenCancellations, 1);
        } else if (heldAt == QLatin1String("session")) {
            QVERIFY(m_proxy->calls(kSessions).first().cancelled);
        } else if (heldAt == QLatin1String("context")) {
            QVERIFY(m_proxy->calls(kContext).first().cancelled);
        } else if (heldAt == QLatin1String("chat")) {
            QTRY_COMPARE(backend.abandonedResponseCount(), 1);
        } else if (heldAt == QLatin1String("speech")) {
            QCOMPARE(speech.cancelledCount, 1);
        }
    }

    // A question still being dictated when its account signs out is never asked: the
    // recording stops, and a start not yet begun never begins.
    void aDictationUnderWayEndsWithTheAccount_data() {
        QTest::addColumn<bool>("recording");
        QTest::newRow("start not yet begun") << false;
        QTest::newRow("recording") << true;
    }
    void aDictationUnderWayEndsWithTheAccount() {
        QFETCH(bool, recording);
        signIn(QStringLiteral("A"));
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 2);
        auto& dictation = *m_fixture->dictation;
        // The shortcut press begins a dictation start, which runs only when the event loop turns.
        m_manager->handleShortcutTransition(ShortcutTransition::pressed);
        if (recording) {
            m_fixture->advance(0);
            QCOMPARE(dictation.startedDrafts.size(), 1);
            dictation.setRecording(true);
            m_fixture->advance(0);
            QCOMPARE(m_manager->voiceState(), CompanionVoiceState::listening);
        }

        m_manager->signOut();
        m_fixture->advance(0);
        // Without recording, the sign-out comes before the event loop runs, so no draft is ever
        // started.
        QCOMPARE(dictation.startedDrafts.size(), recording ? 1 : 0);
        // Both rows expect exactly one cancel call, with the argument false.
        QCOMPARE(dictation.cancelCalls, QList<bool>{false});
    }

    // The identity service reports the same user again: the account goes on. (Nobody in
    // between is a sign-out by the service, which ends the session as Log out does.)
    void theSameAccountReportedAgainKeepsItsSession() {
        signIn(QStringLiteral("A"));
        QTRY_COMPARE(m_proxy->calls(kProfiles).size(), 2);
        QVERIFY(m_fixture->runTurn(*m_manager, QStringLiteral("q"), QStringLiteral("a.")));
        // A is reported again while A is still signed in.
        m_fixture->identity.signIn(user(QStringLiteral("A")));
        m_fixture->advance(0);
        // There is no second validation, and the history and memory session from the earlier turn
        // remain.
        QCOMPARE(m_proxy->calls(kValidate).size(), 1);
        QCOMPARE(CompanionFixture::conversationHistory(*m_manager).size(), 1);
        QCOMPARE(CompanionFixture::memorySessionId(*m_manager), QStringLiteral("session-1"));
    }
};

QTEST_GUILESS_MAIN(AccountSessionTests)
#include "AccountSessionTests.moc"
