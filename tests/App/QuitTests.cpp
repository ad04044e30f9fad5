// The panel's Quit and SIGTERM end the program in every state a user meets: the panel open
// at a first launch, the companion's overlay shown, a question under way (the shortcut held,
// or the reply awaited) and the welcome after the Start button; the usage events still
// queued reach the ingestion host before the process ends. The program runs in a
// process of its own (program-on-fakes: main()'s run with loopback fakes for the outside
// services), on the test desktop; the Quit link is clicked with XTest.

#include "Platform/InputPeer.h"
#include "ProgramOnFakes.h"
#include "Support/UserDefaults.h"
#include "fakes/FakeStreamingSpeechServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace mirelo;
using namespace mirelo::test;
using mirelo::fakes::FakeResponse;
using mirelo::testing::FakeStreamingSpeechServer;

namespace {

// Key codes written into the input peer's "key <code> <state>" commands, for the left Control and
// left Alt keys; holding both is the shortcut that starts listening in the listening and
// reply-awaited rows.
constexpr quint8 kControlL = 37;
constexpr quint8 kAltL = 64;
// Generous for a loaded machine; a refused quit never ends at all.
constexpr int kExitBoundMs = 20000;
// Limits every wait for the program to get somewhere: signing the remembered user in, the "ready"
// line, listening, audio on the socket, the question at the backend and the Quit link line.
constexpr int kStateBoundMs = 30000;

// The five situations a row ends the program in. Only panel starts with no remembered user and
// with neither --onboarded nor --welcome. The listening rows keep the shortcut held, and
// awaitingReply has released it.
enum class State { panel, overlay, listening, awaitingReply, welcome };
// The two ways a row ends the program: clicking the Quit link whose position the program prints,
// or QProcess::terminate, which sends SIGTERM.
enum class Ending { quitLink, sigterm };

} // namespace

// Registers both enums with Qt's metatype system, so QTest::addColumn and QFETCH can carry them as
// data columns.
Q_DECLARE_METATYPE(State)
Q_DECLARE_METATYPE(Ending)

class QuitTests : public QObject {
    Q_OBJECT

    SignedInFakes m_fakes;
    // One speech server serves every row of the suite, so its connection and frame counters keep
    // growing from row to row. The test therefore compares them with values taken just before each
    // press.
    std::unique_ptr<FakeStreamingSpeechServer> m_speech;
    // Carries every key and pointer command to the test desktop; send returns false when a command
    // was not delivered.
    std::unique_ptr<InputPeer> m_input;
    // Set while the shortcut may be down, so cleanup can let go of it after a row that failed
    // between the press and the release. Without this, the next row would start with Control+Alt
    // still held.
    bool m_keysDown = false;

    // A fresh keyring entry; with a user the program finds remembered in `folder` when `signedIn`.
    QString newBundleIdentifier(const QTemporaryDir& folder, bool signedIn) {
        // The sign-in may take up to kStateBoundMs. An empty identifier means it failed, which the
        // caller checks.
        return m_fakes.rememberedUser(folder, signedIn, kStateBoundMs);
    }

    // Presses (down true) or releases both keys, Control first, as "key 37 1" and then "key 64 1".
    // m_keysDown is set before sending, so cleanup still tries a release if a send fails. Because
    // && short-circuits, Alt is not sent when Control failed. The result is false on the first
    // failed send.
    bool pressShortcut(bool down) {
        m_keysDown = down;
        const QString state = down ? QStringLiteral("1") : QStringLiteral("0");
        return m_input->send(QStringLiteral("key %1 %2").arg(kControlL).arg(state)) &&
               m_input->send(QStringLiteral("key %1 %2").arg(kAltL).arg(state));
    }

    // quitLink is the whole line the program printed. It must split into exactly three
    // space-separated words, with the x and y in the second and third; a line like "quit-link 812
    // 44" moves the pointer to 812,44. Then button 1 is pressed and released there. A failed
    // QCOMPARE or QVERIFY only returns from this helper, so the caller checks currentTestFailed
    // afterwards.
    void clickAt(const QString& quitLink) {
        const auto parts = quitLink.split(u' ');
        QCOMPARE(parts.size(), 3);
        QVERIFY(m_input->send(QStringLiteral("pointer %1 %2").arg(parts[1], parts[2])));
        QVERIFY(m_input->send(QStringLiteral("button 1 1")));
        QVERIFY(m_input->send(QStringLiteral("button 1 0")));
    }

private slots:
    // Runs once before all rows and sets up what they share: the signed-in fakes, the token route,
    // a /chat that never answers, the speech server and the input peer.
    void initTestCase() {
        if (!hasTestDesktopSoundAndKeyring()) {
            QSKIP("needs the test desktop, its sound server and its keyring (scripts/test)");
        }
        QVERIFY(m_fakes.start(QStringLiteral("quit")));
        // Every request for a speech token gets the same fixed token, for every row.
        m_fakes.backend().route("POST", QStringLiteral("/transcribe-token"),
                                FakeResponse::json(200, {{"token", "quit-speech-token"}}));
        // A question's reply never comes: the program is ended while it waits.
        m_fakes.backend().route("POST", QStringLiteral("/chat"), FakeResponse(200).stall());

        // The speech server answers the program's end-of-question request with one final turn
        // whose end_of_turn is true. That transcript is what the reply-awaited rows expect to
        // reach /chat.
        m_speech = std::make_unique<FakeStreamingSpeechServer>();
        QVERIFY(m_speech->listen());
        m_speech->setAnswersTerminate(true);
        m_speech->setTurnsForForceEndpoint(
            {R"({"type":"Turn","transcript":"where is the save button","turn_order":0,"end_of_turn":true})"});

        m_input = std::make_unique<InputPeer>();
        QVERIFY2(m_input->start(QStringLiteral(MIRELO_INPUT_PEER)), "the XTest input peer did not start");
        // Puts the pointer at a fixed place before any row runs.
        QVERIFY(m_input->send(QStringLiteral("pointer 600 400")));
    }

    // Runs after each row, passed or failed. It lets go of a held shortcut, and it releases the
    // stalled /chat replies so they do not stay pending into the next row.
    void cleanup() {
        if (m_keysDown && m_input) {
            pressShortcut(false);
        }
        m_fakes.backend().releaseStalled();
    }

    // Five states times two endings gives ten rows, named like "overlay shown, SIGTERM".
    void quitAndSigtermEndTheProgramInEveryState_data() {
        QTest::addColumn<State>("state");
        QTest::addColumn<Ending>("ending");
        const QList<std::pair<const char*, State>> states{{"panel open at a first launch", State::panel},
                                                          {"overlay shown", State::overlay},
                                                          {"shortcut held", State::listening},
                                                          {"reply awaited", State::awaitingReply},
                                                          {"welcome", State::welcome}};
        for (const auto& [name, state] : states) {
            QTest::addRow("%s, Quit link", name) << state << Ending::quitLink;
            QTest::addRow("%s, SIGTERM", name) << state << Ending::sigterm;
        }
    }
    void quitAndSigtermEndTheProgramInEveryState() {
        QFETCH(State, state);
        QFETCH(Ending, ending);
        // A fresh folder for each row, deleted when the row returns, so no row sees another's
        // remembered user.
        QTemporaryDir folder;
        // Only the panel row starts without a remembered user; every other state needs one signed
        // in.
        const QString bundleIdentifier = newBundleIdentifier(folder, state != State::panel);
        QVERIFY2(!bundleIdentifier.isEmpty(), "the remembered user could not be signed in");
        QStringList arguments = m_fakes.programArguments(folder, bundleIdentifier);
        arguments << QStringLiteral("--speech-host")
                  << m_speech->baseAddress().chopped(QStringLiteral("/v3/ws").size());
        // welcome gets --welcome, overlay and both question states get --onboarded, and panel gets
        // neither flag.
        if (state == State::welcome) {
            arguments.append(QStringLiteral("--welcome"));
        } else if (state != State::panel) {
            arguments.append(QStringLiteral("--onboarded"));
        }

        // Clears the shared backend's record, so the /chat counts and the /batch/ events checked
        // below come only from this row's program.
        m_fakes.backend().clearRequests();
        ProgramOnFakes program;
        program.start(arguments);
        QVERIFY2(program.waitForLine(QStringLiteral("ready"), kStateBoundMs),
                 qPrintable(QStringLiteral("the program did not reach the state:\n") + program.tail()));

        // Both question states first hold the shortcut and wait until audio is actually flowing.
        // awaitingReply then also releases it and waits for the question.
        if (state == State::listening || state == State::awaitingReply) {
            const auto connectionsBefore = m_speech->connectionCount();
            const auto framesBefore = m_speech->binaryFrameCount();
            const auto chatsBefore = m_fakes.backend().requests("POST", QStringLiteral("/chat")).size();
            QVERIFY(pressShortcut(true));
            QVERIFY2(program.waitForLine(QStringLiteral("voice listening"), kStateBoundMs),
                     qPrintable(QStringLiteral("holding Control+Alt did not start listening:\n") +
                                program.tail()));
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             // All three must hold: a new connection since the press, still open,
                             // and more than two binary frames beyond the count taken before. A
                             // connection alone does not prove the microphone is streaming.
                             return m_speech->connectionCount() > connectionsBefore &&
                                    m_speech->isConnected() &&
                                    m_speech->binaryFrameCount() > framesBefore + 2;
                         },
                         kStateBoundMs),
                     "the microphone's audio did not reach the speech socket");
            // Releasing the keys sends the question. Because /chat stalls, the program is then
            // left waiting for the reply when it is ended.
            if (state == State::awaitingReply) {
                QVERIFY(pressShortcut(false));
                QVERIFY2(
                    QTest::qWaitFor(
                        [&] {
                            return m_fakes.backend().requests("POST", QStringLiteral("/chat")).size() >
                                   chatsBefore;
                        },
                        kStateBoundMs),
                    qPrintable(QStringLiteral("the question did not reach the backend:\n") + program.tail()));
            }
        }

        if (ending == Ending::quitLink) {
            // Asks the program, through its standard input, to open the panel. It answers with a
            // quit-link line that carries where to click.
            program.process().write("open-panel\n");
            const auto quitLink = program.waitForLine(QStringLiteral("quit-link"), kStateBoundMs);
            QVERIFY2(quitLink, qPrintable(QStringLiteral("the panel did not open:\n") + program.tail()));
            clickAt(*quitLink);
            // clickAt's failed checks returned only from clickAt, so this row stops here instead
            // of waiting for an exit that will not come.
            if (QTest::currentTestFailed()) {
                return;
            }
        } else {
            program.process().terminate();
        }

        // Waits at most kExitBoundMs. A program that ignored the Quit link or SIGTERM would fail
        // here and show its last output.
        QVERIFY2(program.waitForExit(kExitBoundMs),
                 qPrintable(QStringLiteral("the program is still running:\n") + program.tail()));
        // NormalExit with code 0 shows the program handled SIGTERM and finished on its own. A
        // process killed by the signal would report CrashExit.
        QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process().exitCode(), 0);
        // Its termination ran, and the companion was gone before the process ended.
        QVERIFY2(program.saw(QStringLiteral("driver: terminated 0")), qPrintable(program.tail()));

        // Every event it captured was sent, those of the last seconds too: the periodic
        // sending alone would have kept them for its next round.
        QStringList expected{QStringLiteral("app_opened")};
        // The events each state must have produced. app_opened is expected in all of them, and the
        // question states add the push-to-talk and message events in the order they happen.
        if (state == State::welcome) {
            expected << QStringLiteral("onboarding_started");
        }
        if (state == State::listening || state == State::awaitingReply) {
            expected << QStringLiteral("push_to_talk_started");
        }
        if (state == State::awaitingReply) {
            expected << QStringLiteral("push_to_talk_released") << QStringLiteral("user_message_sent");
        }
        // Collects the "event" name of every entry in the "batch" array of every /batch/ request
        // this row made. A body that is not valid JSON adds nothing.
        QStringList delivered;
        for (const auto& request : m_fakes.backend().requests("POST", QStringLiteral("/batch/"))) {
            const auto batch = QJsonDocument::fromJson(request.body).object().value("batch").toArray();
            for (const auto& entry : batch) {
                delivered << entry.toObject().value("event").toString();
            }
        }
        // Only checks that each expected event is present. Extra events and their order do not
        // matter.
        for (const auto& event : expected) {
            QVERIFY2(delivered.contains(event),
                     qPrintable(event + QStringLiteral(" never reached the ingestion host; it got: ") +
                                delivered.join(QStringLiteral(", "))));
        }
    }
};

QTEST_GUILESS_MAIN(QuitTests)
#include "QuitTests.moc"
