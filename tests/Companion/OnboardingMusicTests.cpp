// The onboarding music heard on the test sound server: the program's own piece plays at
// three tenths of its level and fades to silence once the fade begins. The fade's timers run
// on virtual time; the sound itself plays in real time.

#include "CompanionFixture.h"
#include "Platform/AudioPlayer.h"
#include "Platform/Linux/PulseAudioOutput.h"
#include "Platform/SoundMonitor.h"
#include "Support/Bundle.h"

#include <QFileInfo>
#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;
using mirelo::test::SoundMonitor;

class OnboardingMusicTests : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!qEnvironmentVariableIsSet("MIRELO_TEST_SOUND")) {
            QSKIP("needs the test sound server (MIRELO_TEST_SOUND)");
        }
        QVERIFY2(QFileInfo::exists(QStringLiteral(MIRELO_ONBOARDING_MUSIC_FOLDER "/ff.mp3")),
                 "the build makes the onboarding music");
    }

    void theMusicPlaysAtAThirdOfItsLevelAndFadesToSilence() {
        const Bundle bundle(QStringLiteral(MIRELO_ONBOARDING_MUSIC_FOLDER),
                            QStringLiteral("com.example.music"));
        SoundMonitor monitor;
        QVERIFY(monitor.start());
        PulseAudioOutput output;

        CompanionFixture fixture;
        fixture.setUpFully();
        auto deps = fixture.dependencies();
        deps.audioOutput = &output;
        deps.bundle = &bundle;
        CompanionManager manager(std::move(deps));
        manager.start();
        QVERIFY(manager.isFirebaseSignedIn());

        const qint64 startFrame = monitor.frameCount();
        manager.startOnboarding();
        QVERIFY(monitor.waitUntil([&] { return monitor.firstSoundFrame(startFrame).has_value(); }));
        // Past the piece's own 1.5 s fade-in.
        QVERIFY(monitor.recordFor(3.5));
        const qint64 playing = monitor.frameCount();
        const float levelAtThreeTenths = monitor.peak(playing - SoundMonitor::frames(1.5), playing);
        // The piece peaks at about 0.7 of full scale: at 0.3 that is about 0.21.
        QVERIFY2(levelAtThreeTenths > 0.12f && levelAtThreeTenths < 0.25f,
                 qPrintable(QString::number(levelAtThreeTenths)));

        // Ninety seconds on, the fade starts; two thirds through it the music is much quieter.
        fixture.clock().advance(90);
        for (int step = 0; step < 20; ++step) {
            fixture.clock().advance(0.1);
            QVERIFY(monitor.recordFor(0.05));
        }
        QVERIFY(monitor.recordFor(1.0));
        const qint64 fading = monitor.frameCount();
        const float levelAtOneTenth = monitor.peak(fading - SoundMonitor::frames(1.0), fading);
        QVERIFY2(levelAtOneTenth < 0.6f * levelAtThreeTenths &&
                     levelAtOneTenth > SoundMonitor::kSoundThreshold,
                 qPrintable(QStringLiteral("%1 then %2").arg(levelAtThreeTenths).arg(levelAtOneTenth)));

        fixture.clock().advance(1.0);
        QVERIFY(manager.onboardingMusicPlayer() == nullptr);
        const qint64 released = monitor.frameCount();
        QVERIFY(monitor.recordFor(0.5));
        const auto last = monitor.lastSoundFrame(released);
        QVERIFY2(!last || SoundMonitor::seconds(*last - released) < 0.1, "silent once the fade is over");
    }
};

QTEST_GUILESS_MAIN(OnboardingMusicTests)
#include "OnboardingMusicTests.moc"
