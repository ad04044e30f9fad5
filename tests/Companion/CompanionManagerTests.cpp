/*
 * Qt Test suite for CompanionManager in which every slot builds its own CompanionFixture, so no
 * defaults, clock or fake state carries over between slots. Slots ending in _data feed rows to the
 * slot of the same name through QFETCH. Behaviour is observed through fake counters, QSignalSpy
 * counts, LogCapture lines and requests recorded by fake backends. Many slots follow the same
 * order: adjust the fixture, make the manager, start it, act, then check state before and after
 * stop().
 */
#include "../Clients/FakeAudioOutput.h"
#include "Clients/ClaudeAPI.h"
#include "Companion/UsageEvents.h"
#include "CompanionFixture.h"
#include "FakeBackendProxy.h"
#include "Support/Bundle.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"
#include "fakes/FakeBackend.h"

#include <QSignalSpy>
#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;
using mirelo::fakes::FakeBackend;
using mirelo::fakes::FakeResponse;
using mirelo::test::FakeAudioOutput;

namespace {
// Wraps a raw JSON body with the JSON content type, for routes whose body is written out as a
// literal string.
FakeResponse jsonBody(int status, const QByteArray& body) {
    return FakeResponse::text(status, body, "application/json");
}
} // namespace

class CompanionManagerTests : public QObject {
    Q_OBJECT

private slots:
    void aFreshInstallationHasTheDefaultSettings() {
        CompanionFixture fixture;
        auto manager = fixture.makeManager();
        QCOMPARE(manager->selectedModel(), QStringLiteral("claude-sonnet-4-6"));
        QCOMPARE(manager->promptInputMode(), PromptInputMode::speaking);
        QVERIFY(manager->isBrisolCursorEnabled());
        QVERIFY(!manager->selectedAssistantProfileId());
        QCOMPARE(manager->voiceState(), CompanionVoiceState::idle);
        QVERIFY(!manager->isStarted());
        // The spy is attached only after construction, so it counts exactly the start() and stop()
        // transitions, which gives 2.
        QSignalSpy started(manager.get(), &CompanionManager::isStartedChanged);
        manager->start();
        QVERIFY(manager->isStarted());
        // setUpFully() is not called here, so the user is not onboarded and start() must not show
        // the overlay.
        QCOMPARE(fixture.overlay->showCount, 0);
        QVERIFY(!manager->isOverlayVisible());
        manager->stop();
        QVERIFY(!manager->isStarted());
        QCOMPARE(started.count(), 2);
    }

    void storedSettingsAreReadAtCreation_data() {
        QTest::addColumn<QVariant>("storedMode");
        QTest::addColumn<QVariant>("storedCursor");
        QTest::addColumn<PromptInputMode>("mode");
        QTest::addColumn<bool>("cursorEnabled");
        // Stored mode strings are matched exactly. "Text" and "voice" are not recognised and fall
        // back to speaking, and an absent cursor setting means enabled.
        QTest::newRow("text, cursor off")
            << QVariant("text") << QVariant(false) << PromptInputMode::text << false;
        QTest::newRow("Text is not text")
            << QVariant("Text") << QVariant() << PromptInputMode::speaking << true;
        QTest::newRow("voice is speaking")
            << QVariant("voice") << QVariant(true) << PromptInputMode::speaking << true;
        QTest::newRow("absent") << QVariant() << QVariant() << PromptInputMode::speaking << true;
    }
    void storedSettingsAreReadAtCreation() {
        QFETCH(QVariant, storedMode);
        QFETCH(QVariant, storedCursor);
        QFETCH(PromptInputMode, mode);
        QFETCH(bool, cursorEnabled);
        CompanionFixture fixture;
        // An invalid QVariant in a row means the key is never written, so the manager sees it as
        // absent.
        if (storedMode.isValid()) {
            fixture.defaults().set(DefaultsKey::promptInputMode, storedMode);
        }
        if (storedCursor.isValid()) {
            fixture.defaults().set(DefaultsKey::isBrisolCursorEnabled, storedCursor);
        }
        // The model is stored in every row, so each row also checks that the model is read at
        // creation.
        fixture.defaults().set(DefaultsKey::selectedClaudeModel, QStringLiteral("claude-opus-4-1"));
        auto manager = fixture.makeManager();
        QCOMPARE(manager->promptInputMode(), mode);
        QCOMPARE(manager->isBrisolCursorEnabled(), cursorEnabled);
        QCOMPARE(manager->selectedModel(), QStringLiteral("claude-opus-4-1"));
    }

    void changingTheModelReachesTheChatClientWhetherOrNotItExists() {
        CompanionFixture fixture;
        auto manager = fixture.makeManager();
        QSignalSpy changes(manager.get(), &CompanionManager::selectedModelChanged);
        // Setting the model on a fresh manager must reach claudeAPI() immediately, whose URL path
        // is /chat.
        manager->setSelectedModel(QStringLiteral("claude-opus-4-1"));
        QCOMPARE(manager->claudeAPI().model(), QStringLiteral("claude-opus-4-1"));
        QCOMPARE(manager->claudeAPI().apiURL().path(), QStringLiteral("/chat"));
        manager->setSelectedModel(QStringLiteral("claude-sonnet-4-6"));
        QCOMPARE(manager->claudeAPI().model(), QStringLiteral("claude-sonnet-4-6"));
        // Two emissions, because each call names a model different from the current one: opus
        // replaces the default, then sonnet replaces opus.
        QCOMPARE(changes.count(), 2);
        // Only the last value survives in the defaults file.
        QCOMPARE(fixture.defaults().string(DefaultsKey::selectedClaudeModel),
                 QStringLiteral("claude-sonnet-4-6"));
    }

    void switchingTheInputModeStoresItAndClearsTheTextReply() {
        CompanionFixture fixture;
        fixture.backend();
        auto manager = fixture.makeManager();
        manager->setPromptInputMode(PromptInputMode::text);
        QVERIFY(fixture.runTurn(*manager, QStringLiteral("where?"),
                                QStringLiteral("The Save button is top left.")));
        QCOMPARE(manager->textModeDisplayText(), QStringLiteral("The Save button is top left."));
        // The spy starts after the first reply, so it counts only the clearing that the mode
        // switch causes.
        QSignalSpy textChanges(manager.get(), &CompanionManager::textModeDisplayTextChanged);
        manager->setPromptInputMode(PromptInputMode::speaking);
        QCOMPARE(manager->textModeDisplayText(), QString());
        QCOMPARE(textChanges.count(), 1);
        // storedPromptInputMode() is static and reads the stored value, so this proves the switch
        // was written to the defaults.
        QCOMPARE(CompanionManager::storedPromptInputMode(), PromptInputMode::speaking);
        manager->setPromptInputMode(PromptInputMode::text);
        // The mode is stored as the plain string "text", the same form that the "text, cursor off"
        // row reads back at creation.
        QCOMPARE(fixture.defaults().string(DefaultsKey::promptInputMode), QStringLiteral("text"));
        QCOMPARE(CompanionManager::storedPromptInputMode(), PromptInputMode::text);

        QVERIFY(fixture.runTurn(*manager, QStringLiteral("and?"), QStringLiteral("again")));
        QCOMPARE(manager->textModeDisplayText(), QStringLiteral("again"));
        manager->setPromptInputMode(PromptInputMode::text); // the same mode still clears it
        QCOMPARE(manager->textModeDisplayText(), QString());
    }

    // Starting, or signing in after the start, shows the overlay only to a user who has
    // finished onboarding, granted every permission and kept the persistent cursor; the
    // welcome sequence is skipped (the overlay was marked as shown before it appeared).
    void theOverlayShowsOnlyForAFullySetUpUser_data() {
        QTest::addColumn<bool>("bySignIn");
        QTest::addColumn<QString>("missing");
        QTest::addColumn<bool>("shown");
        // Four rows for each road plus one more gives nine rows. A signed-out row exists only for
        // the start road, because the sign-in road always begins signed out.
        for (const bool bySignIn : {false, true}) {
            const char* road = bySignIn ? "sign-in" : "start";
            QTest::addRow("%s, nothing missing", road) << bySignIn << QString() << true;
            QTest::addRow("%s, not onboarded", road) << bySignIn << "onboarding" << false;
            QTest::addRow("%s, a permission missing", road) << bySignIn << "microphone" << false;
            QTest::addRow("%s, cursor off", road) << bySignIn << "cursor" << false;
        }
        QTest::newRow("start, signed out") << false << "user" << false;
    }
    void theOverlayShowsOnlyForAFullySetUpUser() {
        QFETCH(bool, bySignIn);
        QFETCH(QString, missing);
        QFETCH(bool, shown);
        CompanionFixture fixture;
        fixture.setUpFully();
        // Each value of missing undoes exactly one part of setUpFully().
        if (missing == QLatin1String("onboarding")) {
            fixture.defaults().set(DefaultsKey::hasCompletedOnboarding, false);
        } else if (missing == QLatin1String("microphone")) {
            fixture.permissions.microphone = AuthorizationStatus::denied;
        } else if (missing == QLatin1String("cursor")) {
            fixture.defaults().set(DefaultsKey::isBrisolCursorEnabled, false);
        }
        // On the sign-in road the user is removed before the manager exists, so start() finds
        // nobody signed in.
        if (bySignIn || missing == QLatin1String("user")) {
            fixture.identity.user.reset();
        }
        auto manager = fixture.makeManager();
        manager->start();
        if (bySignIn) {
            QVERIFY(!manager->isOverlayVisible());
            // The token is set before signIn so the manager has one when it reacts. advance(0) is
            // called before the checks so the sign-in has been handled first.
            fixture.identity.token = QStringLiteral("fake-id-token");
            fixture.identity.signIn(CompanionFixture::defaultUser());
            fixture.advance(0);
            QVERIFY(manager->isFirebaseSignedIn());
        }
        QCOMPARE(manager->isOverlayVisible(), shown);
        QCOMPARE(fixture.overlay->showCount, shown ? 1 : 0);
        // shownAfterMarking being true means the overlay was marked as shown before it appeared,
        // which is how the welcome sequence is skipped.
        QCOMPARE(fixture.overlay->shownAfterMarking, shown);
        manager->stop();
    }

    void startLogsItsStateLine() {
        CompanionFixture fixture;
        fixture.setUpFully();
        // Only the microphone is denied, so the logged line must read mic: false while every other
        // flag stays true.
        fixture.permissions.microphone = AuthorizationStatus::denied;
        auto manager = fixture.makeManager();
        LogCapture log;
        manager->start();
        QVERIFY(log.contains(QStringLiteral("🔑 Mirelo start — accessibility: true, screen: true, mic: false, "
                                            "screenContent: true, onboarded: true, firebaseSignedIn: true")));
        // The display label comes from the remembered user's name, Ada, set by setUpFully().
        QCOMPARE(manager->firebaseSignedInUserDisplayLabel(), QStringLiteral("Ada"));
        manager->stop();
    }

    void afterStopNoEventSourceReachesTheManager() {
        CompanionFixture fixture;
        fixture.setUpFully();
        auto manager = fixture.makeManager();
        manager->start();
        fixture.dictation->setLevel(0.5);
        // While started, dictation level changes reach the manager.
        QCOMPARE(manager->currentAudioPowerLevel(), 0.5);
        manager->stop();
        // stop() cancels dictation exactly once, passing true.
        QCOMPARE(fixture.dictation->cancelCalls, QList<bool>{true});
        QCOMPARE(fixture.overlay->hideCount, 1);
        // No identity listener remains after stop().
        QVERIFY(fixture.identity.listeners.empty());

        fixture.dictation->setLevel(0.9);
        // The level stays at the last value seen before stop(), 0.5, not 0.9.
        QCOMPARE(manager->currentAudioPowerLevel(), 0.5);
        QSignalSpy accessibility(manager.get(), &CompanionManager::hasAccessibilityPermissionChanged);
        fixture.permissions.accessibility = false;
        // Ten virtual seconds would let a live permission poll see accessibility turn false. No
        // change signal shows the poll was stopped.
        fixture.clock().advance(10);
        QCOMPARE(accessibility.count(), 0); // the poll is gone too
    }

    // What each of the shortcut monitor's three streams does, before stop() and not after it:
    // in text mode with a reply beside the cursor, Control+Alt opens the typed-question panel,
    // Alt+N starts a new session and Escape withdraws the reply.
    void stopDisconnectsTheShortcutAltNAndEscape_data() {
        QTest::addColumn<QString>("source");
        QTest::newRow("Control+Alt") << "shortcut";
        QTest::newRow("Alt+N") << "new session";
        QTest::newRow("Escape") << "escape";
    }
    void stopDisconnectsTheShortcutAltNAndEscape() {
        QFETCH(QString, source);
        CompanionFixture fixture;
        fixture.backend();
        fixture.setUpFully();
        auto manager = fixture.makeManager();
        manager->setPromptInputMode(PromptInputMode::text);
        manager->start();
        auto& monitor = *fixture.monitor;
        // Emits the monitor signal for the row's source, exactly as the monitor itself would.
        const auto fire = [&] {
            if (source == QLatin1String("shortcut")) {
                emit monitor.shortcutTransition(ShortcutTransition::pressed);
            } else if (source == QLatin1String("new session")) {
                emit monitor.newSessionShortcut();
            } else {
                emit monitor.escapeKey();
            }
        };
        // Returns the counter that the row's source should raise: the text panel's show count (0
        // if the panel was never made) or one of the manager's triggers.
        const auto effects = [&] {
            if (source == QLatin1String("shortcut")) {
                // The cast keeps every return of the lambda the same type, which a deduced lambda
                // return type requires.
                return fixture.textPanel != nullptr ? qint64(fixture.textPanel->showCount) : 0;
            }
            return source == QLatin1String("new session") ? manager->newSessionAnimationTrigger()
                                                          : manager->cancelPointingTrigger();
        };
        // A finished turn in text mode puts a reply beside the cursor, so each source has
        // something to act on; one firing raises its counter to 1.
        QVERIFY(fixture.runTurn(*manager, QStringLiteral("where?"), QStringLiteral("over there.")));
        fire();
        QCOMPARE(effects(), 1);

        // A second turn before stop() puts a reply back, so after stop() the only reason for no
        // effect is the disconnection.
        QVERIFY(fixture.runTurn(*manager, QStringLiteral("and now?"), QStringLiteral("still there.")));
        manager->stop();
        fire();
        QCOMPARE(effects(), 1);
        // The reply survives the post-stop Escape, which would otherwise have withdrawn it.
        QCOMPARE(manager->textModeDisplayText(), QStringLiteral("still there."));
    }

    // Termination silences at once what plays, the reply's speech, the system voice and the
    // onboarding music: the last usage events may hold the process a while after stop().
    void stopSilencesSpeechAndMusic() {
        QTemporaryDir resources;
        QFile music(resources.filePath(QStringLiteral("ff.mp3")));
        QVERIFY(music.open(QIODevice::WriteOnly));
        // The onboarding music file is written into a temporary bundle directory, so
        // startOnboarding() has something to play.
        music.write(FakeAudioOutput::kAudioMagic + "music");
        music.close();
        const Bundle bundle(resources.path(), QStringLiteral("com.example.stop"));
        FakeAudioOutput audio;
        CompanionFixture fixture;
        fixture.backend();
        fixture.setUpFully();
        // Dependencies are built by the fixture and extended with the audio output and bundle
        // before the manager is constructed directly, because makeManager() takes no such extras.
        auto dependencies = fixture.dependencies();
        dependencies.audioOutput = &audio;
        dependencies.bundle = &bundle;
        auto manager = std::make_unique<CompanionManager>(std::move(dependencies));
        manager->start();
        manager->startOnboarding();
        // Onboarding leaves exactly one live player, and it is playing.
        QCOMPARE(audio.livePlayers().size(), 1);
        QVERIFY(audio.livePlayers().first()->isPlaying());
        QVERIFY(fixture.runTurn(*manager, QStringLiteral("hi"), QStringLiteral("hello there.")));
        QVERIFY(fixture.tts->isPlaying());
        // The synthesizer has not been stopped yet, so the 1 after stop() is caused by stop()
        // alone.
        QCOMPARE(fixture.synthesizer.stopCount, 0);

        manager->stop();
        QVERIFY(!fixture.tts->isPlaying());
        QCOMPARE(fixture.synthesizer.stopCount, 1);
        QVERIFY(audio.livePlayers().isEmpty());
        // A count of 0 means no player was released while still playing; the music was stopped
        // first.
        QCOMPARE(audio.releasedWhilePlayingCount(), 0);
        QVERIFY(manager->onboardingMusicPlayer() == nullptr);
    }

    // Once onboarding is done, signing out hides the overlay at once and drops a hide still
    // waiting for the end of a question; before, it leaves both alone.
    void signOutHidesTheOverlayOnceOnboarded_data() {
        QTest::addColumn<bool>("onboarded");
        QTest::addColumn<bool>("cursorEnabled");
        QTest::newRow("onboarded, cursor on") << true << true;
        QTest::newRow("onboarded, cursor off, a hide pending") << true << false;
        QTest::newRow("not onboarded, cursor off, a hide pending") << false << false;
    }
    void signOutHidesTheOverlayOnceOnboarded() {
        QFETCH(bool, onboarded);
        QFETCH(bool, cursorEnabled);
        CompanionFixture fixture;
        fixture.setUpFully();
        fixture.defaults().set(DefaultsKey::hasCompletedOnboarding, onboarded);
        fixture.defaults().set(DefaultsKey::isBrisolCursorEnabled, cursorEnabled);
        auto manager = fixture.makeManager();
        manager->start();
        // With the cursor on, start() already shows the overlay. With it off, only a question
        // shows it.
        if (!cursorEnabled) {
            // A question shows the overlay, and its end schedules the hide.
            manager->handleShortcutTransition(ShortcutTransition::pressed);
            manager->handleShortcutTransition(ShortcutTransition::released);
            manager->scheduleTransientHideIfNeeded();
        }
        QVERIFY(manager->isOverlayVisible());

        manager->signOut();
        // The sign-out is handled before the checks. The overlay is hidden at once only when
        // onboarded.
        fixture.advance(0);
        QVERIFY(!manager->isFirebaseSignedIn());
        QCOMPARE(manager->isOverlayVisible(), !onboarded);
        QCOMPARE(fixture.overlay->hideCount, onboarded ? 1 : 0);
        // Five virtual seconds pass any pending hide. Only the not-onboarded, cursor-off row keeps
        // its hide, which fades over 0.4.
        fixture.advance(5);
        QCOMPARE(fixture.overlay->fadeDurations,
                 onboarded || cursorEnabled ? QList<double>{} : QList<double>{0.4});
        manager->stop();
    }

    void selectedProfileIsNoneUntilTheFetchedListHoldsIt() {
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.route(
            "GET", "/assistant-profiles",
            jsonBody(
                200,
                R"({"profiles":[{"id":"a","title":"A","system_prompt":"pa"},)"
                R"({"id":"b","title":"B","description":null,"category":"c","system_prompt":"pb","x":1}]})"));
        CompanionFixture fixture;
        fixture.defaults().set(DefaultsKey::selectedAssistantProfileId, QStringLiteral("b"));
        auto manager = fixture.makeManager(backend.baseURL());
        // The stored id is reported before any fetch, but it resolves to no profile until a
        // fetched list contains it.
        QCOMPARE(manager->selectedAssistantProfileId(), QStringLiteral("b"));
        QVERIFY(!manager->selectedAssistantProfile());
        LogCapture log;
        // The returned task is kept in a variable for the rest of the test.
        auto fetch = manager->fetchAssistantProfiles();
        QTRY_COMPARE(manager->availableAssistantProfiles().size(), 2);
        QCOMPARE(manager->selectedAssistantProfile()->systemPrompt, QStringLiteral("pb"));
        QCOMPARE(manager->selectedAssistantProfile()->category, QStringLiteral("c"));
        QVERIFY(!manager->selectedAssistantProfile()->description);
        QVERIFY(log.contains(QStringLiteral("✅ Loaded 2 assistant profile(s)")));
        // The profile list is requested without an authorization header.
        QVERIFY(!backend.requests().first().hasHeader("authorization"));
    }

    // Whatever the manager started, awaited by somebody or by nobody, ends with it: nothing
    // of it answers, or logs, after the manager has gone.
    void destroyingTheManagerEndsTheTasksItStarted() {
        FakeBackendProxy proxy;
        // Calls to this path are held unanswered by the proxy.
        proxy.held = {QStringLiteral("/assistant-profiles")};
        CompanionFixture::Options options;
        options.backendProxy = &proxy;
        CompanionFixture fixture(options);
        auto manager = fixture.makeManager();
        manager->start();
        auto fetch = manager->fetchAssistantProfiles();
        // Two calls are held at once: the one awaited through fetch and one that nobody awaits.
        QCOMPARE(proxy.calls(QStringLiteral("/assistant-profiles")).size(), 2);

        manager.reset();
        // The log is captured only after the manager is gone, so any line it holds came
        // afterwards.
        LogCapture log;
        QTRY_VERIFY(fetch.isFinished());
        // Virtual time moves on, so anything left scheduled would have a chance to run.
        fixture.advance();
        for (const auto& call : proxy.calls(QStringLiteral("/assistant-profiles"))) {
            QVERIFY(call.cancelled);
        }
        // release() finds nothing to answer, because every held call was cancelled.
        QVERIFY(!proxy.release(QStringLiteral("/assistant-profiles")));
        QVERIFY(log.lines().isEmpty());
    }

    // Onboarding shows the companion through the manager, unmarked so that it plays the
    // welcome, and only for a signed-in user.
    void onboardingShowsTheCompanionUnmarkedForASignedInUser_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed in") << true;
        QTest::newRow("signed out") << false;
    }
    void onboardingShowsTheCompanionUnmarkedForASignedInUser() {
        QFETCH(bool, signedIn);
        CompanionFixture fixture;
        fixture.setUpFully();
        // The user is otherwise fully set up but not yet onboarded.
        fixture.defaults().set(DefaultsKey::hasCompletedOnboarding, false);
        if (!signedIn) {
            fixture.identity.user.reset();
        }
        auto manager = fixture.makeManager();
        manager->start();
        manager->startOnboarding();
        QCOMPARE(fixture.overlay->showCount, signedIn ? 1 : 0);
        QCOMPARE(manager->isOverlayVisible(), signedIn);
        // The overlay is never marked as shown before appearing here, so the welcome plays.
        QVERIFY(!fixture.overlay->shownAfterMarking);
        manager->stop();
    }

    // A refusal of the token itself (401) by any request that carried it, the validation's or
    // a turn's chat request, makes the identity client fetch a new one.
    void aTokenTheBackendRefusesIsReportedToTheIdentityClient_data() {
        QTest::addColumn<int>("validationStatus");
        QTest::addColumn<int>("chatStatus");
        QTest::addColumn<QStringList>("reported");
        const auto token = QStringLiteral("id-token-1");
        QTest::newRow("validation refused") << 401 << 200 << QStringList{token};
        QTest::newRow("chat refused") << 200 << 401 << QStringList{token};
        // When both requests are refused, the same token is reported twice, once per refusal.
        QTest::newRow("both refused") << 401 << 401 << QStringList{token, token};
        // A 500 from chat is not a refusal of the token, so nothing is reported.
        QTest::newRow("chat fails otherwise") << 200 << 500 << QStringList{};
    }
    void aTokenTheBackendRefusesIsReportedToTheIdentityClient() {
        QFETCH(int, validationStatus);
        QFETCH(int, chatStatus);
        QFETCH(QStringList, reported);
        CompanionFixture fixture;
        auto& backend = fixture.backend();
        // Only non-200 rows queue an answer; 200 rows leave the backend's usual answer in place.
        if (validationStatus != 200) {
            backend.enqueue("POST", QStringLiteral("/auth/validate"),
                            FakeResponse::json(validationStatus, {{"error", "refused"}}));
        }
        if (chatStatus != 200) {
            backend.enqueue("POST", QStringLiteral("/chat"),
                            FakeResponse::json(chatStatus, {{"error", "refused"}}));
        }
        fixture.setUpFully();
        // The token is set before the manager exists, so validation at start() carries it.
        fixture.identity.token = QStringLiteral("id-token-1");
        // The capture starts before start(), so it records how validation ends.
        LogCapture log;
        auto manager = fixture.makeManager();
        manager->start();
        // The turn is sent only once the validation request has reached the backend.
        QTRY_COMPARE(backend.requests("POST", QStringLiteral("/auth/validate")).size(), 1);
        manager->sendTranscriptToClaudeWithScreenshot(QStringLiteral("what is this?"));
        QTRY_VERIFY(manager->currentResponseTask().isFinished());
        // The validation's answer may still be on its way after the turn ended.
        const auto validationEnded = [&log] {
            // Either line means the validation's answer has been handled, whether it failed or
            // stored a user ID.
            return !log.linesStartingWith(QStringLiteral("⚠️ Backend Firebase login validation failed: "))
                        .isEmpty() ||
                   !log.linesStartingWith(QStringLiteral("✅ Memory: database user ID stored — ")).isEmpty();
        };
        QTRY_VERIFY(validationEnded());
        // Exactly one chat request is made for the turn, whatever status it received.
        QCOMPARE(backend.requests("POST", QStringLiteral("/chat")).size(), 1);
        QCOMPARE(fixture.identity.rejectedTokens, reported);
        manager->stop();
    }
};

// Runs the suite with a non-GUI application object. The moc include is needed because the Q_OBJECT
// class is defined in this file.
QTEST_GUILESS_MAIN(CompanionManagerTests)
#include "CompanionManagerTests.moc"
