// The turn on its own: from the question to the spoken or shown reply and the pointing, what
// it keeps and stores, its failures and its cancellation. Its account, memory sessions and
// chat client are the real ones, on a fake backend proxy; speech and capture are fakes.

#include "Clients/BackendProxyClient.h"
#include "Clients/ClaudeAPI.h"
#include "Companion/CompanionAccount.h"
#include "Companion/CompanionTurn.h"
#include "Companion/MemorySessions.h"
#include "Companion/SystemPrompts.h"
#include "CompanionFixture.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"

#include <QJsonArray>
#include <QTest>

using namespace mirelo;
using namespace mirelo::fakes;
using namespace mirelo::testing;

using States = QList<CompanionVoiceState>;
using History = QList<ConversationExchange>;

namespace {

// The line the turn speaks through the speech synthesizer, not the TTS client, whenever a turn
// fails.
const QString kApology =
    QStringLiteral("I'm all out of credits. Please ask developer and tell him to bring me back to life.");
// Used as the text before a pointing tag, and repeated to build the oversized reply.
const QString kSentence = QStringLiteral("you'll want to open the color inspector — it's up in the toolbar.");

// Builds a memory context response body whose context carries a goal and the given recentSteps.
QJsonObject steps(const QJsonArray& recentSteps) {
    return {{"context", QJsonObject{{"goal", "learn"}, {"recentSteps", recentSteps}}}};
}

// The exchanges a chat request carried before its question.
History sentHistory(const RecordedRequest& request) {
    // Pairs messages two by two and leaves out the last one, the question. With five messages, i =
    // 0 pairs 0 and 1, i = 2 pairs 2 and 3, and i = 4 stops because 5 is not less than 5. A single
    // message yields no pairs.
    History history;
    const auto messages = request.json()["messages"].toArray();
    for (qsizetype i = 0; i + 1 < messages.size(); i += 2) {
        history.append({messages[i]["content"].toString(), messages[i + 1]["content"].toString()});
    }
    return history;
}

// The turn and what it asks of the rest of the core.
struct TurnParts {
    // proxy, account, memory and chat all share one HttpClient aimed at the backend's base URL,
    // and chat posts to /chat. network is declared first, so it exists before the members built on
    // it.
    explicit TurnParts(CompanionFixture& fixture)
        : proxy(network, fixture.backend().baseURL())
        , account(CompanionAccount::Dependencies{&fixture.identity, nullptr, &proxy, {}, {}})
        , memory(proxy)
        , chat(network, fixture.backend().baseURL() + QStringLiteral("/chat"), kDefaultClaudeModel) {
        CompanionTurn::Dependencies dependencies;
        dependencies.account = &account;
        // Each dependency is passed as an accessor returning a reference, so the turn reaches
        // these members whenever it calls. The lambdas capture this, so TurnParts is held through
        // a unique_ptr and never moved.
        dependencies.memorySessions = [this]() -> MemorySessions& {
            return memory;
        };
        dependencies.claudeAPI = [this]() -> ClaudeAPI& {
            return chat;
        };
        dependencies.elevenLabsTTSClient = [this]() -> TextToSpeechClient& {
            return speech;
        };
        // Captures the fixture by reference, so the fixture must outlive the parts; cleanup resets
        // m_parts before m_fixture.
        dependencies.captureAllScreens = [&fixture] {
            return fixture.capture.captureAllScreensAsJPEG();
        };
        // Mode and profile are read through lambdas, so a test can change them after building the
        // turn. modeIsReadOnceWhenTheTurnStarts pins down when the turn reads the mode.
        dependencies.promptInputMode = [this] {
            return mode;
        };
        dependencies.selectedAssistantProfile = [this] {
            return profile;
        };
        dependencies.speechSynthesizer = &fixture.synthesizer;
        dependencies.analytics = &fixture.analytics;
        dependencies.onTurnFinished = [this] {
            ++finishedTurns;
        };
        turn = std::make_unique<CompanionTurn>(std::move(dependencies));
    }
    // Removes the auth state listener that makeTurn configures, before the members are torn down.
    ~TurnParts() { account.removeFirebaseAuthStateListener(); }

    // Reads the history from the account's session, and gives an empty list when there is no
    // session, as when signed out.
    History conversationHistory() const {
        const auto* session = account.accountSession();
        return session != nullptr ? session->conversationHistory() : History();
    }

    HttpClient network;
    BackendProxyClient proxy;
    CompanionAccount account;
    MemorySessions memory;
    ClaudeAPI chat;
    FakeTextToSpeech speech;
    PromptInputMode mode = PromptInputMode::speaking;
    std::optional<AssistantProfile> profile;
    int finishedTurns = 0;
    // Declared last, so the turn is destroyed before every member its dependencies refer to.
    std::unique_ptr<CompanionTurn> turn;
};

} // namespace

class CompanionTurnTests : public QObject {
    Q_OBJECT

private:
    // The raw pointers below point into the fixture and the parts; init and makeTurn set them, and
    // cleanup clears or frees them together.
    std::unique_ptr<CompanionFixture> m_fixture;
    FakeBackend* m_backend = nullptr;
    FakeIdentityClient* m_identity = nullptr;
    FakeSpeechSynthesizer* m_synthesizer = nullptr;
    FakeScreenCapture* m_capture = nullptr;
    RecordingAnalyticsClient* m_analytics = nullptr;
    std::unique_ptr<LogCapture> m_log;
    FakeTextToSpeech* m_speech = nullptr;
    std::unique_ptr<TurnParts> m_parts;
    CompanionTurn* m_turn = nullptr;
    States m_states;

    // The user is set before the parts are built, so the listener sees a signed-in account. The
    // wait for the stored database user ID means validation is over before the test goes on.
    void makeTurn(bool signedIn = true) {
        if (signedIn) {
            m_identity->user = IdentityUser{QStringLiteral("uid-1"), std::nullopt, QStringLiteral("a@b.c")};
        }
        m_parts = std::make_unique<TurnParts>(*m_fixture);
        m_parts->account.configureFirebaseAuthStateListener();
        m_turn = m_parts->turn.get();
        m_speech = &m_parts->speech;
        if (signedIn) {
            QTRY_VERIFY(m_log->contains(QStringLiteral("✅ Memory: database user ID stored — db-user")));
        }
        // The connection is made after the setup wait, so m_states records only the states of the
        // turns a test runs.
        connect(m_turn, &CompanionTurn::voiceStateChanged, this,
                [this] { m_states.append(m_turn->voiceState()); });
        // Clearing the log leaves only lines written by the turns, which the exact warnings()
        // comparisons rely on.
        m_log->clear();
    }

    // Runs one turn to its end with `reply` streamed as two deltas.
    void runTurn(const QString& question, const QString& reply) {
        // Splits the reply at half its length, so "a chart." (8 characters) streams as "a ch" and
        // "art."; a one-character reply streams as an empty delta followed by the whole reply.
        const auto half = reply.size() / 2;
        m_backend->enqueue("POST", QStringLiteral("/chat"),
                           FakeResponse::chatStream({reply.left(half), reply.mid(half)}));
        m_turn->sendTranscriptToClaudeWithScreenshot(question);
        // Waits, while processing events, until the turn's task has finished, so every effect of
        // the turn is in place when it returns.
        QTRY_VERIFY(m_turn->currentResponseTask().isFinished());
    }

    History conversationHistory() const { return m_parts->conversationHistory(); }

    QList<RecordedRequest> chatRequests() const {
        return m_backend->requests("POST", QStringLiteral("/chat"));
    }

    // Warning lines are those starting with the ⚠️ sign, so tests can demand an exact list of
    // them.
    QStringList warnings() const { return m_log->linesStartingWith(QStringLiteral("⚠️")); }

private slots:
    // Every test gets a fresh fixture. The default token fake-id-token is the one the request test
    // expects as a Bearer header.
    void init() {
        m_fixture = std::make_unique<CompanionFixture>();
        m_backend = &m_fixture->backend();
        m_identity = &m_fixture->identity;
        m_identity->token = QStringLiteral("fake-id-token");
        m_synthesizer = &m_fixture->synthesizer;
        m_capture = &m_fixture->capture;
        m_analytics = &m_fixture->analytics;
        m_log = std::make_unique<LogCapture>();
        m_states.clear();
    }

    // Parts go first because they refer to the fixture's identity, capture, synthesizer and
    // analytics; the fixture goes last.
    void cleanup() {
        m_parts.reset();
        m_turn = nullptr;
        m_speech = nullptr;
        m_log.reset();
        m_fixture.reset();
    }

    // Each row gives the input mode, the streamed reply, whether the captured display is the
    // cursor's screen, and every outcome: the states, the spoken text, the shown text, the bubble,
    // the pointed location, the 🎯 log line and the remembered reply.
    void turnEndsAsTheReplyAndTheModeSay_data() {
        QTest::addColumn<PromptInputMode>("mode");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("cursorCaptured");
        QTest::addColumn<States>("states");
        QTest::addColumn<QStringList>("spoken");
        QTest::addColumn<QString>("shownText");
        QTest::addColumn<std::optional<QString>>("bubble");
        QTest::addColumn<std::optional<QPointF>>("location");
        QTest::addColumn<QString>("pointingLog");
        QTest::addColumn<QString>("remembered");

        using enum CompanionVoiceState;
        const auto pointed = kSentence + QStringLiteral(" [POINT:1100,42:color inspector]");
        // 1100 x 42 on a 1280 x 800 shot of a 1440 x 900 display at the origin.
        const std::optional<QPointF> mapped = QPointF(1237.5, 852.75);
        const auto pointedLog = QStringLiteral("🎯 Element pointing: (1100, 42) → \"color inspector\"");

        // Spoken voice replies pass through responding. Text replies go from processing straight
        // to idle, and so does a voice reply that holds only the none tag, because nothing is left
        // to speak.
        QTest::newRow("voice, pointed")
            << PromptInputMode::speaking << pointed << true << States{processing, idle, responding, idle}
            << QStringList{kSentence} << QString() << std::optional<QString>() << mapped << pointedLog
            << kSentence;
        QTest::newRow("text, pointed")
            << PromptInputMode::text << pointed << true << States{processing, idle} << QStringList{}
            << QString() << std::optional<QString>(kSentence) << mapped << pointedLog << kSentence;
        // The none tag is removed and the text before it is trimmed, both for display and for
        // memory; nothing is pointed at.
        QTest::newRow("text, none tag")
            << PromptInputMode::text << QStringLiteral("html is the skeleton of a page.\n[POINT:none]")
            << true << States{processing, idle} << QStringList{}
            << QStringLiteral("html is the skeleton of a page.") << std::optional<QString>()
            << std::optional<QPointF>() << QStringLiteral("🎯 Element pointing: none")
            << QStringLiteral("html is the skeleton of a page.");
        QTest::newRow("voice, only the none tag")
            << PromptInputMode::speaking << QStringLiteral("  [POINT:none]") << true
            << States{processing, idle} << QStringList{} << QString() << std::optional<QString>()
            << std::optional<QPointF>() << QStringLiteral("🎯 Element pointing: none") << QString();
        // With no tag, the reply is spoken and remembered exactly as it came, spaces and newline
        // included, and the log reports no element.
        QTest::newRow("voice, no tag: spoken whole and untrimmed")
            << PromptInputMode::speaking << QStringLiteral(" plain reply \n") << true
            << States{processing, responding, idle} << QStringList{QStringLiteral(" plain reply \n")}
            << QString() << std::optional<QString>() << std::optional<QPointF>()
            << QStringLiteral("🎯 Element pointing: no element") << QStringLiteral(" plain reply \n");
        // When no captured display is the cursor's screen, the label is still logged but there is
        // no location, bubble, display frame or element_pointed event.
        QTest::newRow("text, pointed but no display to point on")
            << PromptInputMode::text << pointed << false << States{processing, idle} << QStringList{}
            << QString() << std::optional<QString>() << std::optional<QPointF>()
            << QStringLiteral("🎯 Element pointing: color inspector") << kSentence;
    }

    void turnEndsAsTheReplyAndTheModeSay() {
        QFETCH(PromptInputMode, mode);
        QFETCH(QString, reply);
        QFETCH(bool, cursorCaptured);
        QFETCH(States, states);
        QFETCH(QStringList, spoken);
        QFETCH(QString, shownText);
        QFETCH(std::optional<QString>, bubble);
        QFETCH(std::optional<QPointF>, location);
        QFETCH(QString, pointingLog);
        QFETCH(QString, remembered);

        // Edits the first of the fixture's captures before the turn is built, so the turn's single
        // screenshot carries the row's cursor flag.
        m_capture->captures.first().isCursorScreen = cursorCaptured;
        makeTurn();
        m_parts->mode = mode;
        runTurn(QStringLiteral("how do i color grade?"), reply);

        QCOMPARE(m_states, states);
        QCOMPARE(m_speech->spoken, spoken);
        QCOMPARE(m_turn->textModeDisplayText(), shownText);
        QCOMPARE(m_turn->detectedElementBubbleText(), bubble);
        QCOMPARE(m_turn->detectedElementScreenLocation(), location);
        // The display frame is reported only together with a location, and it is the whole 1440 ×
        // 900 display at the origin.
        QCOMPARE(m_turn->detectedElementDisplayFrame(),
                 location ? std::optional<QRectF>(QRectF(0, 0, 1440, 900)) : std::nullopt);
        QCOMPARE(m_analytics->named(QStringLiteral("element_pointed")).size(), location ? 1 : 0);
        if (location) {
            QCOMPARE(
                m_analytics->named(QStringLiteral("element_pointed")).first().properties["element_label"],
                QVariant(QStringLiteral("color inspector")));
        }
        QCOMPARE(m_log->linesStartingWith(QStringLiteral("🎯")), QStringList{pointingLog});
        // The history holds the question with the reply as remembered, that is with its pointing
        // tag removed and, in the tagged rows, trimmed.
        QCOMPARE(conversationHistory(), (History{{QStringLiteral("how do i color grade?"), remembered}}));
        QVERIFY(m_log->contains(QStringLiteral("🧠 Conversation history: 1 exchanges")));
        const auto received = m_analytics->named(QStringLiteral("ai_response_received"));
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().properties["response"], QVariant(remembered));
        // No line went to the synthesizer, so none of these turns took the failure path.
        QVERIFY(m_synthesizer->spokenLines.isEmpty());
        QVERIFY(warnings().isEmpty());
    }

    void requestCarriesTheTokenLabelledImagesAndTheChosenSystemText() {
        // Adds a second display that is not the cursor's screen, with its own label and a 1280 ×
        // 1024 screenshot.
        auto second = FakeScreenCapture::cursorDisplay();
        second.isCursorScreen = false;
        second.label = QStringLiteral("screen 2 of 2 — secondary screen");
        second.screenshotWidthInPixels = 1280;
        second.screenshotHeightInPixels = 1024;
        m_capture->captures.append(second);
        makeTurn();
        // With a profile chosen, the system text is the profile's text, a blank line, then the
        // typed-question prompt, because the mode is text.
        m_parts->profile = AssistantProfile{QStringLiteral("tutor"), QStringLiteral("Tutor"), std::nullopt,
                                            std::nullopt, QStringLiteral("you are a patient tutor.")};
        m_parts->mode = PromptInputMode::text;
        runTurn(QStringLiteral("what's this?"), QStringLiteral("a chart."));

        const auto request = chatRequests().last();
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer fake-id-token"));
        const auto body = request.json();
        QCOMPARE(body["system"].toString(),
                 QStringLiteral("you are a patient tutor.\n\n") + SystemPrompts::typedQuestionPrompt());
        const auto blocks = body["messages"].toArray().last()["content"].toArray();
        // Two screenshots give five blocks in the last message; the checks read the labels at 1
        // and 3 and the question at 4. The cursor screen's label takes its dimensions from the
        // default 1280 × 800 capture.
        QCOMPARE(blocks.size(), 5);
        QCOMPARE(blocks[1]["text"].toString(),
                 QStringLiteral("user's screen (cursor is here) (image dimensions: 1280x800 pixels)"));
        QCOMPARE(blocks[3]["text"].toString(),
                 QStringLiteral("screen 2 of 2 — secondary screen (image dimensions: 1280x1024 pixels)"));
        QCOMPARE(blocks[4]["text"].toString(), QStringLiteral("what's this?"));
    }

    void modeIsReadOnceWhenTheTurnStarts() {
        makeTurn();
        // The stalled response keeps the turn waiting after the request has gone out, so the mode
        // can be changed mid-turn.
        m_backend->enqueue("POST", QStringLiteral("/chat"),
                           FakeResponse(200).send(sse::textDelta(QStringLiteral("spoken anyway"))).stall());
        m_turn->sendTranscriptToClaudeWithScreenshot(QStringLiteral("question"));
        QTRY_COMPARE(chatRequests().size(), 1);
        m_parts->mode = PromptInputMode::text;
        m_backend->releaseStalled();
        QTRY_VERIFY(m_turn->currentResponseTask().isFinished());
        // The reply is still spoken and the system text was the voice prompt, so the mode read at
        // the start governs the whole turn.
        QCOMPARE(m_speech->spoken, QStringList{QStringLiteral("spoken anyway")});
        QCOMPARE(m_turn->textModeDisplayText(), QString());
        QCOMPARE(chatRequests().first().json()["system"].toString(), SystemPrompts::voicePrompt());
    }

    void elevenTurnsKeepTheLastTenAndSendThem() {
        makeTurn();
        History expected;
        // After eleven turns, the last request carried the ten exchanges before it (0 to 9), and
        // the stored history keeps 1 to 10 once the oldest is dropped.
        for (int i = 0; i < 11; ++i) {
            runTurn(QStringLiteral("question %1").arg(i), QStringLiteral("answer %1").arg(i));
            expected.append({QStringLiteral("question %1").arg(i), QStringLiteral("answer %1").arg(i)});
        }
        QCOMPARE(sentHistory(chatRequests().last()), expected.mid(0, 10));
        QCOMPARE(conversationHistory(), expected.mid(1));
        QCOMPARE(m_log->linesStartingWith(QStringLiteral("🧠")).last(),
                 QStringLiteral("🧠 Conversation history: 10 exchanges"));
    }

    // The local history is the single earlier exchange. A context with steps replaces it, and
    // steps lacking ai_response are skipped; if every step is skipped, an empty history is sent
    // rather than the local one. A context with no steps, a refused fetch or a context lacking
    // recentSteps falls back to the local history, the last two with a warning.
    void memoryContextStandsInForTheLocalHistory_data() {
        QTest::addColumn<FakeResponse>("context");
        QTest::addColumn<History>("sent");
        QTest::addColumn<QString>("warning");

        const History local{{QStringLiteral("earlier"), QStringLiteral("earlier reply")}};
        QTest::newRow("a step lacking its reply is skipped")
            << FakeResponse::json(200, steps({QJsonObject{{"user_instruction", "a"}, {"ai_response", "A"}},
                                              QJsonObject{{"user_instruction", "b"}},
                                              QJsonObject{{"user_instruction", "c"}, {"ai_response", "C"}}}))
            << History{{"a", "A"}, {"c", "C"}} << QString();
        QTest::newRow("every step skipped: still no local history")
            << FakeResponse::json(200, steps({QJsonObject{{"ai_response", "x"}}})) << History{} << QString();
        QTest::newRow("no steps: the local history")
            << FakeResponse::json(200, steps({})) << local << QString();
        QTest::newRow("context refused: the local history")
            << FakeResponse::text(500, "down") << local
            << QStringLiteral(
                   "⚠️ Memory context fetch failed (non-fatal): Memory context fetch request failed.");
        QTest::newRow("context without steps is a decoding failure")
            << FakeResponse::json(200, {{"context", QJsonObject{{"goal", "g"}}}}) << local
            << QStringLiteral(
                   "⚠️ Memory context fetch failed (non-fatal): The context response lacks a required "
                   "member.");
    }

    void memoryContextStandsInForTheLocalHistory() {
        QFETCH(FakeResponse, context);
        QFETCH(History, sent);
        QFETCH(QString, warning);
        makeTurn();
        runTurn(QStringLiteral("earlier"), QStringLiteral("earlier reply"));
        // Queued after the first turn, so only the second turn's context request gets this answer.
        m_backend->enqueue("POST", QStringLiteral("/sessions/session-1/context"), context);
        runTurn(QStringLiteral("now"), QStringLiteral("reply"));

        QCOMPARE(sentHistory(chatRequests().last()), sent);
        QCOMPARE(warnings(), warning.isEmpty() ? QStringList{} : QStringList{warning});
        // The path pattern with * finds the request, and its exact path and body, which holds only
        // userInput, are then checked.
        const auto contextRequest = m_backend->requests("POST", QStringLiteral("/sessions/*/context")).last();
        QCOMPARE(contextRequest.path, QByteArray("/sessions/session-1/context"));
        QCOMPARE(contextRequest.json(), (QJsonObject{{"userInput", "now"}}));
    }

    void oneSessionPerStretchWithTheFirstQuestionAsGoalAndAStepPerAnswer() {
        makeTurn();
        // The tag's screen1 is sent as the number 1 in the stored step's point.
        runTurn(QStringLiteral("first question"),
                QStringLiteral("first answer [POINT:640,360:Save:screen1]"));
        runTurn(QStringLiteral("second question"), QStringLiteral("second answer"));

        const auto sessions = m_backend->requests("POST", QStringLiteral("/sessions"));
        // One session serves both turns. It is created with the database user ID and the first
        // question as its goal, as JSON and without an Authorization header.
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(sessions.first().header("Content-Type"), QByteArray("application/json"));
        QVERIFY(!sessions.first().hasHeader("Authorization"));
        QCOMPARE(sessions.first().json(), (QJsonObject{{"userId", "db-user"}, {"goal", "first question"}}));
        QVERIFY(m_log->contains(
            QStringLiteral("✅ Memory: session created — session-1 goal: \"first question\"")));

        // Steps are persisted after each turn has finished, so the count is awaited rather than
        // read at once.
        QTRY_COMPARE(m_backend->requests("POST", QStringLiteral("/sessions/session-1/process")).size(), 2);
        const auto stored = m_backend->requests("POST", QStringLiteral("/sessions/session-1/process"));
        QCOMPARE(
            stored[0].json(),
            (QJsonObject{
                {"userInstruction", "first question"},
                {"aiOutput",
                 QJsonObject{
                     {"speech", "first answer"},
                     {"point", QJsonObject{{"x", 640}, {"y", 360}, {"label", "Save"}, {"screen", 1}}}}}}));
        // An answer without a tag is stored with a point of type none.
        QCOMPARE(stored[1].json()["aiOutput"].toObject()["point"].toObject(),
                 (QJsonObject{{"type", "none"}}));
        QTRY_COMPARE(m_log->linesStartingWith(QStringLiteral("✅ Memory: step persisted")),
                     (QStringList(2, QStringLiteral("✅ Memory: step persisted for session session-1"))));
    }

    // A validation the proxy could not answer at start (a server error, as when the network
    // is not up yet at login) is tried again by the next question, which then has its
    // memory; one the proxy refused is not.
    void theNextQuestionRetriesAValidationThatFailedInPassing_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("retried");
        QTest::newRow("server error") << 503 << true;
        QTest::newRow("refused") << 401 << false;
    }
    void theNextQuestionRetriesAValidationThatFailedInPassing() {
        QFETCH(int, status);
        QFETCH(bool, retried);
        // The first validation gets the row's status. The parts are built here rather than in
        // makeTurn because makeTurn waits for a successful validation's log line.
        m_backend->enqueue("POST", QStringLiteral("/auth/validate"), FakeResponse::text(status, "no"));
        m_identity->user = IdentityUser{QStringLiteral("uid-1"), std::nullopt, QStringLiteral("a@b.c")};
        m_parts = std::make_unique<TurnParts>(*m_fixture);
        m_parts->account.configureFirebaseAuthStateListener();
        m_turn = m_parts->turn.get();
        m_speech = &m_parts->speech;
        QTRY_VERIFY(m_log->contains(
            QStringLiteral(
                "⚠️ Backend Firebase login validation failed: Worker auth validation failed (%1).")
                .arg(status)));

        runTurn(QStringLiteral("q"), QStringLiteral("a"));
        runTurn(QStringLiteral("q2"), QStringLiteral("a2"));
        // After a 503 the first question validates again and a session is created. After a 401
        // there is no second validation, so session creation fails and warns on both turns. Both
        // replies are spoken either way.
        QCOMPARE(m_backend->requests("POST", QStringLiteral("/auth/validate")).size(), retried ? 2 : 1);
        QCOMPARE(m_backend->requests("POST", QStringLiteral("/sessions")).size(), retried ? 1 : 0);
        QCOMPARE(m_log->linesStartingWith(QStringLiteral("⚠️ Memory session creation failed")).size(),
                 retried ? 0 : 2);
        QCOMPARE(m_speech->spoken, (QStringList{QStringLiteral("a"), QStringLiteral("a2")}));
    }

    void aRefusedStepIsOnlyLogged() {
        makeTurn();
        // route, not enqueue, so every step request gets a 500. The turn still ends idle, and the
        // warning arrives after it finishes.
        m_backend->route("POST", QStringLiteral("/sessions/*/process"), FakeResponse::text(500, "nope"));
        runTurn(QStringLiteral("q"), QStringLiteral("a"));
        QCOMPARE(m_turn->voiceState(), CompanionVoiceState::idle);
        QTRY_COMPARE(warnings(),
                     QStringList{QStringLiteral(
                         "⚠️ Memory step persistence failed (non-fatal): Memory step persistence "
                         "request failed (500).")});
    }

    void withoutATokenTheRequestGoesWithoutAuthorization_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<QStringList>("warningLines");

        // Signed out, no database user ID exists, so no session is created and one warning says
        // so. Signed in, the session is still created without any token; a missing token and an
        // empty token each give their own warning.
        QTest::newRow("signed out: no memory either")
            << false << std::optional<QString>(QStringLiteral("unused"))
            << QStringList{QStringLiteral(
                   "⚠️ Memory session creation failed (non-fatal): No database user ID — "
                   "memory session cannot be created yet.")};
        QTest::newRow("token refused")
            << true << std::optional<QString>()
            << QStringList{QStringLiteral("⚠️ Failed to get fresh Firebase ID token: no token")};
        QTest::newRow("empty token") << true << std::optional<QString>(QString())
                                     << QStringList{
                                            QStringLiteral("⚠️ Failed to get fresh Firebase ID token: "
                                                           "Firebase did not return an ID token.")};
    }

    void withoutATokenTheRequestGoesWithoutAuthorization() {
        QFETCH(bool, signedIn);
        QFETCH(std::optional<QString>, token);
        QFETCH(QStringList, warningLines);
        // The row's token is set after makeTurn, so validation at setup used the default token and
        // only the chat request sees the row's token.
        makeTurn(signedIn);
        m_identity->token = token;
        runTurn(QStringLiteral("q"), QStringLiteral("a"));

        QVERIFY(!chatRequests().last().hasHeader("Authorization"));
        QCOMPARE(m_backend->requests("POST", QStringLiteral("/sessions")).size(), signedIn ? 1 : 0);
        QCOMPARE(warnings(), warningLines);
        QCOMPARE(m_speech->spoken, QStringList{QStringLiteral("a")});
        QCOMPARE(m_turn->voiceState(), CompanionVoiceState::idle);
    }

    // Each row names the step that fails, the usage event and description it must produce, the one
    // warning line, and how many chat requests go out; a failed capture sends none.
    void failuresApologiseAndEndIdle_data() {
        QTest::addColumn<QString>("failingStep");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<int>("chatRequestCount");

        const auto capture =
            QStringLiteral("The user declined TCCs for application, window, display capture");
        QTest::newRow("capture fails")
            << "capture"
            << "response_error" << capture << "⚠️ Companion response error: " + capture << 0;
        QTest::newRow("chat refused")
            << "chat"
            << "response_error"
            << "API Error (401): unauthorized"
            << "⚠️ Companion response error: API Error (401): unauthorized" << 1;
        QTest::newRow("speech fails") << "speech"
                                      << "tts_error"
                                      << "TTS API error (500): boom"
                                      << "⚠️ ElevenLabs TTS error: TTS API error (500): boom" << 1;
    }

    void failuresApologiseAndEndIdle() {
        QFETCH(QString, failingStep);
        QFETCH(QString, event);
        QFETCH(QString, description);
        QFETCH(QString, logLine);
        QFETCH(int, chatRequestCount);
        using enum CompanionVoiceState;

        makeTurn();
        if (failingStep == QLatin1String("capture")) {
            // The domain, code and description are handed to the turn as given. Only the
            // description reaches the event and the log.
            m_capture->failure = PlatformError(QStringLiteral("CompanionScreenCapture"), -3801, description);
        } else if (failingStep == QLatin1String("chat")) {
            m_backend->route("POST", QStringLiteral("/chat"), FakeResponse::text(401, "unauthorized"));
        } else {
            m_speech->mode = FakeTextToSpeech::Mode::fails;
        }
        m_turn->sendTranscriptToClaudeWithScreenshot(QStringLiteral("q"));
        QTRY_VERIFY(m_turn->currentResponseTask().isFinished());

        // Every failure still passes through responding before idle, while the apology is spoken
        // through the synthesizer.
        QCOMPARE(m_states, (States{processing, responding, idle}));
        const auto events = m_analytics->named(event);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().properties, (AnalyticsProperties{{QStringLiteral("error"), description}}));
        QCOMPARE(warnings(), QStringList{logLine});
        QCOMPARE(m_synthesizer->spokenLines, QStringList{kApology});
        QCOMPARE(chatRequests().size(), chatRequestCount);
        // A speech failure comes after the reply arrived, so that exchange is kept; the earlier
        // failures leave no history.
        QCOMPARE(conversationHistory().size(), failingStep == QLatin1String("speech") ? 1 : 0);
    }

    // Failure texts from outside reach the log line and the usage event cut to a few kilobytes.
    void hugeFailureTextsAreCutWhereTheyAreKept_data() {
        QTest::addColumn<QString>("failingStep");
        QTest::addColumn<QString>("kept");
        // 2048 é characters are 4096 UTF-8 bytes. "API Error (500): " is 17 bytes, plus 2039 ×
        // "x\n" (4078 bytes) and a final x, which also makes 4096. So both texts are cut at 4096
        // bytes and end in an ellipsis.
        QTest::newRow("a capture failure of 10 MB")
            << "capture" << QStringLiteral("é").repeated(2048) + QStringLiteral("…");
        QTest::newRow("a chat refusal of 10 MB")
            << "chat"
            << QStringLiteral("API Error (500): ") + QStringLiteral("x\n").repeated(2039) +
                   QStringLiteral("x…");
    }

    void hugeFailureTextsAreCutWhereTheyAreKept() {
        QFETCH(QString, failingStep);
        QFETCH(QString, kept);
        makeTurn();
        if (failingStep == QLatin1String("capture")) {
            m_capture->failure = PlatformError(QStringLiteral("CompanionScreenCapture"), -3801,
                                               QStringLiteral("é").repeated(5 * 1024 * 1024));
        } else {
            m_backend->route("POST", QStringLiteral("/chat"),
                             FakeResponse::text(500, QByteArray("x\n").repeated(5 * 1024 * 1024)));
        }
        m_turn->sendTranscriptToClaudeWithScreenshot(QStringLiteral("q"));
        // The longer timeout allows for building and handling the 10 MB failure texts.
        QTRY_VERIFY_WITH_TIMEOUT(m_turn->currentResponseTask().isFinished(), 60000);

        const auto events = m_analytics->named(QStringLiteral("response_error"));
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().properties, (AnalyticsProperties{{QStringLiteral("error"), kept}}));
        QCOMPARE(warnings(), QStringList{QStringLiteral("⚠️ Companion response error: ") + kept});
    }

    // A reply far past what a real one can be reaches nothing downstream whole: the turn keeps,
    // shows, speaks, remembers and reports the start of it, cut, and its pointing tag (lost
    // with the rest) points nowhere.
    void aReplyPastTheBoundIsUsedCut_data() {
        QTest::addColumn<PromptInputMode>("mode");
        QTest::newRow("voice") << PromptInputMode::speaking;
        QTest::newRow("text") << PromptInputMode::text;
    }
    void aReplyPastTheBoundIsUsedCut() {
        QFETCH(PromptInputMode, mode);
        makeTurn();
        m_parts->mode = mode;
        QStringList deltas;
        QString reply;
        // Repeats the sentence until the reply is at least 200 KiB, then sends the tag as the last
        // delta so the cut drops it.
        while (reply.size() < 200 * 1024) {
            deltas << kSentence + u' ';
            reply += deltas.last();
        }
        deltas << QStringLiteral("[POINT:1100,42:color inspector]");
        m_backend->enqueue("POST", QStringLiteral("/chat"), FakeResponse::chatStream(deltas));
        m_turn->sendTranscriptToClaudeWithScreenshot(QStringLiteral("tell me everything"));
        QTRY_VERIFY(m_turn->currentResponseTask().isFinished());

        const QString kept = conversationHistory().value(0).assistantResponse;
        QVERIFY(kept.endsWith(QChar(u'…')));
        QVERIFY(reply.startsWith(kept.chopped(1)));
        // The kept reply is at most 32 KiB plus 3 bytes for the UTF-8 ellipsis.
        QVERIFY(kept.toUtf8().size() <= 32 * 1024 + 3);
        QCOMPARE(m_speech->spoken, mode == PromptInputMode::speaking ? QStringList{kept} : QStringList{});
        QCOMPARE(m_turn->textModeDisplayText(), mode == PromptInputMode::text ? kept : QString());
        QVERIFY(!m_turn->detectedElementScreenLocation());
        QCOMPARE(m_analytics->named(QStringLiteral("element_pointed")).size(), 0);
        // A usage event carries what any event property keeps of it.
        const QString reported = m_analytics->named(QStringLiteral("ai_response_received"))
                                     .value(0)
                                     .properties["response"]
                                     .toString();
        QVERIFY(reported.endsWith(QChar(u'…')));
        QVERIFY(kept.startsWith(reported.chopped(1)));
        QVERIFY(reported.toUtf8().size() <= 4096 + 3);
        // The reported text is at most 4096 + 3 bytes and more than 3896, so it is cut close to
        // the 4096-byte bound.
        QCOMPARE_GT(reported.toUtf8().size(), 4096 - 200);
        // The cut is logged once, and the turn still ends idle.
        QCOMPARE(warnings(),
                 QStringList{QStringLiteral("⚠️ Claude streaming reply longer than 32 KB: kept the first 32 KB")});
        QCOMPARE(m_turn->voiceState(), CompanionVoiceState::idle);
    }

    // A reply the service breaks off with an error event (overloaded mid-reply) is a cut
    // reply: shown, spoken, remembered and reported ending in "…", its pointing tag never
    // reached, the error logged once. An error before any text fails the turn.
    void aReplyEndedByAnErrorEventIsUsedCut_data() {
        QTest::addColumn<PromptInputMode>("mode");
        QTest::addColumn<QString>("before");
        QTest::newRow("voice") << PromptInputMode::speaking << kSentence;
        QTest::newRow("text") << PromptInputMode::text << kSentence;
        QTest::newRow("voice, no text before") << PromptInputMode::speaking << QString();
        QTest::newRow("text, no text before") << PromptInputMode::text << QString();
    }
    void aReplyEndedByAnErrorEventIsUsedCut() {
        QFETCH(PromptInputMode, mode);
        QFETCH(QString, before);
        makeTurn();
        m_parts->mode = mode;
        // Builds the stream by hand: a message start, then the text before split at 20 characters
        // into two deltas, then the error event.
        QByteArray stream = sse::messageStart();
        if (!before.isEmpty()) {
            stream += sse::textDelta(before.left(20)) + sse::textDelta(before.mid(20));
        }
        stream += sse::error(QStringLiteral("overloaded_error"), QStringLiteral("Overloaded"));
        // What a service that went on would have sent: none of it counts.
        stream += sse::textDelta(QStringLiteral(" [POINT:1100,42:color inspector]")) + sse::done();
        m_backend->enqueue("POST", QStringLiteral("/chat"), FakeResponse(200).send(stream));
        m_turn->sendTranscriptToClaudeWithScreenshot(QStringLiteral("where is it?"));
        QTRY_VERIFY(m_turn->currentResponseTask().isFinished());

        QVERIFY(!m_turn->detectedElementScreenLocation());
        QCOMPARE(m_analytics->named(QStringLiteral("element_pointed")).size(), 0);
        QCOMPARE(m_turn->voiceState(), CompanionVoiceState::idle);
        // With no text before the error, the turn fails: it reports response_error with the stream
        // error, sends no ai_response_received and keeps no history.
        if (before.isEmpty()) {
            const QString description = QStringLiteral("Stream error: overloaded_error: Overloaded");
            QCOMPARE(m_analytics->named(QStringLiteral("response_error")).value(0).properties["error"],
                     QVariant(description));
            QCOMPARE(m_analytics->named(QStringLiteral("ai_response_received")).size(), 0);
            QCOMPARE(warnings(),
                     QStringList{QStringLiteral("⚠️ Companion response error: ") + description});
            QVERIFY(conversationHistory().isEmpty());
            return;
        }
        // With text before the error, the cut reply is that text plus an ellipsis, used everywhere
        // a full reply would be, with no response_error.
        const QString cut = before + QChar(u'…');
        QCOMPARE(conversationHistory().value(0).assistantResponse, cut);
        QCOMPARE(m_speech->spoken, mode == PromptInputMode::speaking ? QStringList{cut} : QStringList{});
        QCOMPARE(m_turn->textModeDisplayText(), mode == PromptInputMode::text ? cut : QString());
        QCOMPARE(m_analytics->named(QStringLiteral("ai_response_received")).value(0).properties["response"],
                 QVariant(cut));
        QCOMPARE(m_analytics->named(QStringLiteral("response_error")).size(), 0);
        QCOMPARE(warnings(),
                 QStringList{QStringLiteral("⚠️ Claude streaming reply cut short by an error: "
                                            "overloaded_error: Overloaded")});
    }

    void cancellationIsQuietWhereverItLands_data() {
        QTest::addColumn<QString>("stage");
        QTest::newRow("while capturing") << "capture";
        QTest::newRow("while the reply streams") << "reply";
        QTest::newRow("while speech is fetched") << "speech";
    }

    // Speech is set to wait for its start in every row, so the capture and reply stages never get
    // as far as speaking.
    void cancellationIsQuietWhereverItLands() {
        QFETCH(QString, stage);
        makeTurn();
        m_capture->waits = stage == QLatin1String("capture");
        m_speech->mode = FakeTextToSpeech::Mode::waitsForStart;
        if (stage == QLatin1String("reply")) {
            m_backend->enqueue(
                "POST", QStringLiteral("/chat"),
                FakeResponse(200).send(sse::messageStart() + sse::textDelta(QStringLiteral("par"))).stall());
        }
        m_turn->sendTranscriptToClaudeWithScreenshot(QStringLiteral("q"));
        if (stage == QLatin1String("capture")) {
            QTRY_VERIFY(m_capture->isWaiting());
        } else if (stage == QLatin1String("reply")) {
            QTRY_COMPARE(chatRequests().size(), 1);
        } else {
            QTRY_VERIFY(m_speech->isWaitingForStart());
        }
        const auto eventsBefore = m_analytics->names();
        const auto historyBefore = conversationHistory();

        // Cancels through the task handle, as distinct from CompanionTurn::cancel, which is used
        // further down.
        m_turn->currentResponseTask().cancel();
        QTRY_VERIFY(m_turn->currentResponseTask().isFinished());

        // A cancelled turn makes no further state change: it stays in processing, adds no event,
        // warning, apology, history or location.
        QCOMPARE(m_turn->voiceState(), CompanionVoiceState::processing);
        QCOMPARE(m_states, States{CompanionVoiceState::processing});
        QCOMPARE(m_analytics->names(), eventsBefore);
        QVERIFY(warnings().isEmpty());
        QVERIFY(m_synthesizer->spokenLines.isEmpty());
        QCOMPARE(conversationHistory(), historyBefore);
        QCOMPARE(m_turn->detectedElementScreenLocation(), std::nullopt);
        if (stage == QLatin1String("capture")) {
            QCOMPARE(m_capture->cancelledCount, 1);
            QCOMPARE(chatRequests().size(), 0);
        } else if (stage == QLatin1String("reply")) {
            // Cancelled mid-reply, the backend sees the response abandoned and nothing was stored.
            // Cancelled during speech, the exchange was already stored and the speech fetch was
            // cancelled once.
            QTRY_COMPARE(m_backend->abandonedResponseCount(), 1);
            QVERIFY(historyBefore.isEmpty());
        } else {
            QCOMPARE(m_speech->cancelledCount, 1);
            QCOMPARE(historyBefore.size(), 1);
        }
    }

    // The screenshots are taken beside the memory context and waited for after it: a turn that
    // ends while the context is still coming must end its capture too, not leave it running.
    void theCaptureEndsWithTheTurnWhileTheMemoryContextIsAwaited_data() {
        QTest::addColumn<QString>("ending");
        QTest::newRow("cancelled") << "cancel";
        QTest::newRow("its account signs out") << "sign-out";
        QTest::newRow("the turn destroyed") << "destroy";
    }

    void theCaptureEndsWithTheTurnWhileTheMemoryContextIsAwaited() {
        QFETCH(QString, ending);
        makeTurn();
        // The earlier turn creates session-1, so this turn posts a context request, which stalls
        // while the capture also waits.
        runTurn(QStringLiteral("earlier"), QStringLiteral("earlier reply"));
        m_backend->enqueue("POST", QStringLiteral("/sessions/session-1/context"), FakeResponse(200).stall());
        m_capture->waits = true;
        m_turn->sendTranscriptToClaudeWithScreenshot(QStringLiteral("now"));
        QTRY_VERIFY(m_capture->isWaiting());
        // Two context requests, one per turn, show that the second turn's request is pending
        // beside the capture.
        QTRY_COMPARE(m_backend->requests("POST", QStringLiteral("/sessions/*/context")).size(), 2);
        // A copy of the task handle, so it can be checked even after the turn itself is destroyed.
        const auto turn = m_turn->currentResponseTask();

        if (ending == QLatin1String("cancel")) {
            m_turn->cancel();
        } else if (ending == QLatin1String("sign-out")) {
            m_parts->account.signOut();
        } else {
            m_parts->turn.reset();
            m_turn = nullptr;
        }
        QTRY_VERIFY(turn.isFinished());
        // Each ending cancels the waiting capture exactly once, and no new chat request goes out.
        QTRY_COMPARE(m_capture->cancelledCount, 1);
        QVERIFY(!m_capture->isWaiting());
        QCOMPARE(chatRequests().size(), 1);
        QVERIFY(warnings().isEmpty());
    }

    // The turn is destroyed while the stalled reply is pending. Nothing afterwards may record an
    // event, warn or speak.
    void destroyingTheTurnMidReplyTouchesNothing() {
        makeTurn();
        m_backend->enqueue("POST", QStringLiteral("/chat"),
                           FakeResponse(200).send(sse::textDelta(QStringLiteral("late"))).stall());
        m_turn->sendTranscriptToClaudeWithScreenshot(QStringLiteral("q"));
        QTRY_COMPARE(chatRequests().size(), 1);
        const auto turn = m_turn->currentResponseTask();
        const auto eventsBefore = m_analytics->names();

        m_parts->turn.reset();
        m_turn = nullptr;
        QTRY_VERIFY(turn.isFinished());
        QCOMPARE(m_analytics->names(), eventsBefore);
        QVERIFY(warnings().isEmpty());
        QVERIFY(m_synthesizer->spokenLines.isEmpty());
    }

    void aNewTurnCancelsTheRunningOne() {
        makeTurn();
        m_backend->enqueue("POST", QStringLiteral("/chat"),
                           FakeResponse(200).send(sse::textDelta(QStringLiteral("old"))).stall());
        m_turn->sendTranscriptToClaudeWithScreenshot(QStringLiteral("old question"));
        QTRY_COMPARE(chatRequests().size(), 1);
        const auto oldTurn = m_turn->currentResponseTask();

        // Starting a new turn finishes the old one and abandons its response.
        runTurn(QStringLiteral("new question"), QStringLiteral("new answer"));
        QVERIFY(oldTurn.isFinished());
        QTRY_COMPARE(m_backend->abandonedResponseCount(), 1);
        // Only the new exchange is remembered, reported and spoken. The TTS client's stop was
        // called twice across the two turns.
        QCOMPARE(conversationHistory(),
                 (History{{QStringLiteral("new question"), QStringLiteral("new answer")}}));
        QCOMPARE(m_analytics->named(QStringLiteral("ai_response_received")).size(), 1);
        QCOMPARE(m_speech->spoken, QStringList{QStringLiteral("new answer")});
        QCOMPARE(m_speech->stopCount, 2);
        QVERIFY(warnings().isEmpty());
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The .moc include is needed for the
// Q_OBJECT class declared in this file.
QTEST_GUILESS_MAIN(CompanionTurnTests)
#include "CompanionTurnTests.moc"
