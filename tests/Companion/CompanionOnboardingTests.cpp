// Onboarding on its own: the Start button's checks and effects, the music with its fade-out,
// and the typed prompt.

#include "../Clients/FakeAudioOutput.h"
#include "Companion/CompanionOnboarding.h"
#include "Companion/UsageEvents.h"
#include "CompanionFixture.h"
#include "Platform/AudioPlayer.h"
#include "Support/Bundle.h"
#include "Support/Log.h"
#include "Support/NotificationCenter.h"
#include "TestSupport/LogCapture.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;
using mirelo::test::FakeAudioOutput;
using mirelo::test::FakeAudioPlayer;

namespace {

// The typing test checks that this text is 42 characters long, so 42 ticks of 0.03 s type it in
// full.
const QString kPrompt = QStringLiteral("press control + alt and introduce yourself");

// A bundle whose resources folder holds the onboarding music (or not).
class MusicBundle {
public:
    // decodable writes a file that begins with FakeAudioOutput::kAudioMagic, so the audio output
    // can play it; undecodable writes other bytes, which the undecodable row expects to fail with
    // kErrorDescription; missing writes no file.
    enum class Music { decodable, undecodable, missing };
    // m_folder is declared before m_bundle, so the temporary folder exists before the bundle is
    // built on its path.
    explicit MusicBundle(Music music)
        : m_bundle(m_folder.path(), QStringLiteral("com.example.onboarding")) {
        if (music != Music::missing) {
            // The file name must be ff.mp3, the name the missing row expects in its log line.
            QFile file(m_folder.filePath(QStringLiteral("ff.mp3")));
            file.open(QIODevice::WriteOnly);
            file.write(music == Music::decodable ? FakeAudioOutput::kAudioMagic + "music" : "not audio");
        }
    }
    // The reference is valid only while this MusicBundle lives; Onboarding owns it as a member, so
    // the pointer handed to the manager stays valid.
    const Bundle& bundle() const { return m_bundle; }

private:
    // QTemporaryDir deletes the folder and the music file in it when the bundle is destroyed.
    QTemporaryDir m_folder;
    Bundle m_bundle;
};

} // namespace

class CompanionOnboardingTests : public QObject {
    Q_OBJECT

    struct Onboarding {
        // Builds a manager wired to this struct's own members. signedIn is captured by value, so
        // the manager always sees the same answer.
        explicit Onboarding(MusicBundle::Music music = MusicBundle::Music::decodable, bool signedIn = true)
            : bundle(music) {
            CompanionOnboarding::Dependencies dependencies;
            dependencies.audioOutput = &audio;
            dependencies.bundle = &bundle.bundle();
            dependencies.analytics = &fixture.analytics;
            dependencies.notificationCenter = &fixture.notifications;
            dependencies.isSignedIn = [signedIn] {
                return signedIn;
            };
            // Captures this, so the struct must not be copied or moved once built; each test keeps
            // it on the stack.
            dependencies.showOverlay = [this] {
                ++overlayShowings;
            };
            // manager is declared last, so it is destroyed first, before the audio, fixture and
            // bundle it points into.
            manager = std::make_unique<CompanionOnboarding>(std::move(dependencies));
        }
        // Returns the newest live player, or nullptr once the manager has released every player.
        FakeAudioPlayer* musicPlayer() const {
            return audio.livePlayers().isEmpty() ? nullptr : audio.livePlayers().constLast();
        }

        MusicBundle bundle;
        CompanionFixture fixture;
        FakeAudioOutput audio;
        int overlayShowings = 0;
        std::unique_ptr<CompanionOnboarding> manager;
    };

private slots:
    // Signed out, Start must have no effect at all: no dismissal, no stored flag, no usage event,
    // no player created and no overlay.
    void startWhileSignedOutChangesNothing() {
        Onboarding onboarding(MusicBundle::Music::decodable, false);
        int dismissals = 0;
        // The observer object is scoped to this test, so the registration goes with it.
        QObject observer;
        onboarding.fixture.notifications.addObserver(kDismissPanelNotification, &observer,
                                                     [&] { ++dismissals; });
        onboarding.manager->startOnboarding();
        QCOMPARE(dismissals, 0);
        QVERIFY(!onboarding.fixture.defaults().boolean(DefaultsKey::hasCompletedOnboarding));
        QVERIFY(onboarding.fixture.analytics.events.isEmpty());
        QCOMPARE(onboarding.audio.createdCount(), 0);
        QCOMPARE(onboarding.overlayShowings, 0);
    }

    void startClosesThePanelStoresTheFlagPlaysTheMusicAndShowsTheCompanion() {
        Onboarding onboarding;
        int dismissals = 0;
        QObject observer;
        onboarding.fixture.notifications.addObserver(kDismissPanelNotification, &observer,
                                                     [&] { ++dismissals; });
        onboarding.manager->startOnboarding();

        // One press sends exactly one dismissal, stores the flag, logs onboardingStarted with no
        // properties, plays at volume 0.3 and shows the overlay once.
        QCOMPARE(dismissals, 1);
        QVERIFY(onboarding.fixture.defaults().boolean(DefaultsKey::hasCompletedOnboarding));
        QCOMPARE(onboarding.fixture.analytics.names(), QStringList{UsageEvent::onboardingStarted});
        QVERIFY(onboarding.fixture.analytics.events.constFirst().properties.isEmpty());
        FakeAudioPlayer* player = onboarding.musicPlayer();
        QVERIFY(player != nullptr);
        QVERIFY(player->isPlaying());
        QCOMPARE(player->volume(), 0.3);
        QCOMPARE(onboarding.overlayShowings, 1);

        // A second press starts the music again from the start, with one player.
        onboarding.fixture.clock().advance(50);
        onboarding.manager->startOnboarding();
        // Still one live player after two presses, so restarting does not add a second one.
        QCOMPARE(onboarding.audio.livePlayers().size(), 1);
        QCOMPARE(onboarding.fixture.analytics.names().count(UsageEvent::onboardingStarted), 2);
        onboarding.fixture.clock().advance(89.9);
        QCOMPARE(onboarding.musicPlayer()->volume(), 0.3);
    }

    // The fade starts at 90 s and steps every 0.1 s, lowering the volume by 0.01 each time (0.3
    // over 30 steps). At 90.1 s the volume is 0.29; at 91.5 s, after 15 steps, it is 0.15; at
    // 92.95 s, after 29 steps, the player is still held; at 93.0 s it is released.
    void theMusicFadesFromNinetySecondsAndIsReleasedThreeSecondsLater() {
        Onboarding onboarding;
        onboarding.manager->startOnboarding();
        auto& clock = onboarding.fixture.clock();
        clock.advance(89.99);
        QCOMPARE(onboarding.musicPlayer()->volume(), 0.3);
        clock.advance(0.01 + 0.1); // the fade's first step
        // The comparison uses a tolerance because the repeated 0.01 steps do not land exactly on
        // 0.29 in floating point.
        QVERIFY(qAbs(onboarding.musicPlayer()->volume() - 0.29) < 1e-9);
        clock.advance(1.4); // fifteen steps in all: half-way
        QVERIFY(qAbs(onboarding.musicPlayer()->volume() - 0.15) < 1e-9);
        clock.advance(1.45);
        QVERIFY(onboarding.musicPlayer() != nullptr);
        QVERIFY(onboarding.manager->onboardingMusicPlayer() != nullptr);
        clock.advance(0.05); // the thirtieth step, 93 s after the start
        QCOMPARE(onboarding.audio.livePlayers().size(), 0);
        QVERIFY(onboarding.manager->onboardingMusicPlayer() == nullptr);
        // No player was released while still playing, so the player is stopped before it is let
        // go.
        QCOMPARE(onboarding.audio.releasedWhilePlayingCount(), 0);
    }

    // Each row pairs a bundle with the log line it must produce: no file reports it was not found,
    // and bad bytes report the output's error description.
    void withoutPlayableMusicOnboardingGoesOnSilently_data() {
        QTest::addColumn<MusicBundle::Music>("music");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("missing") << MusicBundle::Music::missing
                                 << QStringLiteral("⚠️ Mirelo: ff.mp3 not found in bundle");
        QTest::newRow("undecodable") << MusicBundle::Music::undecodable
                                     << QStringLiteral("⚠️ Mirelo: Failed to play onboarding music: ") +
                                            FakeAudioOutput::kErrorDescription;
    }
    void withoutPlayableMusicOnboardingGoesOnSilently() {
        QFETCH(MusicBundle::Music, music);
        QFETCH(QString, logLine);
        Onboarding onboarding(music);
        // The capture starts after the manager is built and before Start, so it holds only the
        // lines that Start writes.
        LogCapture log;
        onboarding.manager->startOnboarding();
        QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
        QCOMPARE(onboarding.audio.livePlayers().size(), 0);
        // Onboarding still completes: the flag is stored and the overlay is shown, with no live
        // player.
        QVERIFY(onboarding.fixture.defaults().boolean(DefaultsKey::hasCompletedOnboarding));
        QCOMPARE(onboarding.overlayShowings, 1);
        // Moves the clock past the 93 s release point to exercise the fade timers when no player
        // exists.
        onboarding.fixture.clock().advance(95); // no fade of a player that never was
    }

    // The last character lands at 42 × 0.03 = 1.26 s and the tick that ends the typing at 1.29 s.
    // The hide falls 10 s after that, at 11.29 s: at 11.28 s the opacity is still 1, and at 11.33
    // s it is 0. The text is cleared 0.35 s after the hide, at 11.64 s.
    void thePromptIsTypedOneCharacterAtATimeAndHiddenTenSecondsAfterTheLast() {
        Onboarding onboarding;
        auto& manager = *onboarding.manager;
        auto& clock = onboarding.fixture.clock();
        QCOMPARE(kPrompt.size(), 42);
        // The spy is attached before the prompt starts, so its first count is the change to 1.0
        // made by startOnboardingPrompt.
        QSignalSpy opacityChanges(&manager, &CompanionOnboarding::onboardingPromptOpacityChanged);
        manager.startOnboardingPrompt();
        QVERIFY(manager.showOnboardingPrompt());
        // The prompt shows at once with no text; the first character comes only with the first
        // 0.03 s tick.
        QCOMPARE(manager.onboardingPromptText(), QString());
        // Published as its target: the companion views ease it in.
        QCOMPARE(manager.onboardingPromptOpacity(), 1.0);

        for (int typed = 1; typed <= kPrompt.size(); ++typed) {
            clock.advance(0.03);
            QCOMPARE(manager.onboardingPromptText(), kPrompt.left(typed));
        }
        clock.advance(0.03); // the tick that ends the typing
        clock.advance(9.99);
        QCOMPARE(manager.onboardingPromptOpacity(), 1.0);
        // Only one opacity change so far, so the typing ticks never republish the opacity.
        QCOMPARE(opacityChanges.count(), 1);
        clock.advance(0.05); // fading out in the views, cleared 0.35 s after
        QCOMPARE(manager.onboardingPromptOpacity(), 0.0);
        QCOMPARE(opacityChanges.count(), 2);
        // While the views fade the prompt out, it stays shown with its text until the 0.35 s
        // clear.
        QVERIFY(manager.showOnboardingPrompt());
        clock.advance(0.31);
        QVERIFY(!manager.showOnboardingPrompt());
        QCOMPARE(manager.onboardingPromptText(), QString());
    }

    // With no prompt shown, hiding must emit neither signal, even after the clock has moved on by
    // a second.
    void hidingAHiddenPromptDoesNothing() {
        Onboarding onboarding;
        QSignalSpy opacity(onboarding.manager.get(), &CompanionOnboarding::onboardingPromptOpacityChanged);
        QSignalSpy shown(onboarding.manager.get(), &CompanionOnboarding::showOnboardingPromptChanged);
        onboarding.manager->hideOnboardingPrompt();
        onboarding.fixture.clock().advance(1);
        QCOMPARE(opacity.count(), 0);
        QCOMPARE(shown.count(), 0);
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(CompanionOnboardingTests)
#include "CompanionOnboardingTests.moc"
