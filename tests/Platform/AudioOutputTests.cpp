/*
 * Tests the Linux audio output's handling of its input and of the sound server. Bytes that are not
 * MP3 are refused with one fixed AudioPlayer error. Generated tones decode to their own rate,
 * channel count, length and peak, and decode the same again after a rewind. Players are made from
 * files, with a separate code for a missing file. Without a reachable sound server play() returns
 * false, and the warning is logged once. errorOf turns a thrown PlatformError into an optional, so
 * each case can inspect its domain and code.
 */
#include "Audio/Mp3Decoder.h"
#include "Platform/DecodedAudio.h"
#include "Platform/Linux/PulseAudioOutput.h"
#include "Platform/ToneMp3.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"
#include "TestSupport/LogCapture.h"

#include <QLocalServer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

using namespace mirelo;
using namespace mirelo::test;

// Registers Tone with the meta-type system so it can serve as a QTest data column.
Q_DECLARE_METATYPE(mirelo::test::Tone)

namespace {

// Runs the action and returns the PlatformError it throws, or nullopt if it returns normally;
// other exception types pass through.
std::optional<PlatformError> errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const PlatformError& error) {
        return error;
    }
    return std::nullopt;
}

} // namespace

class AudioOutputTests : public QObject {
    Q_OBJECT

private slots:
    void bytesThatAreNotMp3FailWithThePlayersError_data() {
        QTest::addColumn<QByteArray>("data");
        QByteArray random(64 * 1024, Qt::Uninitialized);
        // Seeded with 9, so the random row is identical on every run; size/4 32-bit words exactly
        // fill the 64 KiB buffer.
        QRandomGenerator generator(9);
        generator.fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("plain text") << QByteArray("Internal Server Error");
        QTest::newRow("JSON") << QByteArray(R"({"detail":{"status":"quota_exceeded"}})");
        QTest::newRow("HTML") << QByteArray(
            "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>");
        QTest::newRow("random bytes") << random;
        // Valid audio that is not MP3 must be refused like any other non-MP3 data.
        QTest::newRow("a WAV file") << makeToneWav({});
    }

    void bytesThatAreNotMp3FailWithThePlayersError() {
        QFETCH(QByteArray, data);
        PulseAudioOutput output;
        const auto error = errorOf([&] { output.playerWithData(data); });
        QVERIFY(error);
        QCOMPARE(error->domain(), QStringLiteral("AudioPlayer"));
        // -1 marks undecodable data; a missing file gets -2, checked below.
        QCOMPARE(error->code(), -1);
        QCOMPARE(error->localizedDescription(), QStringLiteral("The audio data could not be decoded."));
    }

    void mp3DecodesToItsOwnLengthAndFormat_data() {
        QTest::addColumn<Tone>("tone");
        QTest::newRow("1 s mono 44.1 kHz") << Tone{1.0, 440, 0.5, 44100, 1};
        QTest::newRow("0.25 s stereo 48 kHz") << Tone{0.25, 660, 0.8, 48000, 2};
        QTest::newRow("0.5 s mono 22.05 kHz") << Tone{0.5, 300, 0.3, 22050, 1};
        QTest::newRow("30 ms, shorter than a frame or two") << Tone{0.03, 440, 0.5, 44100, 1};
    }

    void mp3DecodesToItsOwnLengthAndFormat() {
        QFETCH(Tone, tone);
        const QByteArray mp3 = makeToneMp3(tone);
        QVERIFY(!mp3.isEmpty());
        Mp3Decoder decoder(mp3);
        QCOMPARE(decoder.sampleRate(), tone.sampleRate);
        QCOMPARE(decoder.channelCount(), tone.channelCount);
        const std::vector<float> samples = readAll(decoder);
        // Frames are samples divided by channels; for example, 0.25 s stereo at 48 kHz expects
        // 12000 frames from 24000 samples, give or take 2.
        const auto frames = static_cast<qint64>(samples.size()) / tone.channelCount;
        QVERIFY2(std::abs(frames - std::lround(tone.seconds * tone.sampleRate)) <= 2,
                 qPrintable(QString::number(frames)));
        QVERIFY(std::fabs(peakOf(samples) - tone.amplitude) < 0.05);

        // After a rewind the decoder must reproduce the very same samples.
        decoder.rewind();
        QVERIFY(readAll(decoder) == samples);
    }

    void playerFromAFile() {
        PulseAudioOutput output;
        QTemporaryDir folder;
        QFile file(folder.filePath(QStringLiteral("ff.mp3")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(makeToneMp3({}));
        file.close();
        QVERIFY(output.playerWithContentsOfFile(file.fileName()));

        const auto missing =
            errorOf([&] { output.playerWithContentsOfFile(folder.filePath("missing.mp3")); });
        QVERIFY(missing);
        QCOMPARE(missing->domain(), QStringLiteral("AudioPlayer"));
        QCOMPARE(missing->code(), -2);
    }

    void withoutAWorkingSoundServerNothingPlaysAndThatIsLoggedOnce_data() {
        QTest::addColumn<bool>("serverTakesTheConnection");
        QTest::addColumn<int>("attempts");
        QTest::newRow("no server") << false << 3;
        // Each attempt waits for the answer that never comes, so one is enough.
        QTest::newRow("a server that never answers") << true << 1;
    }

    void withoutAWorkingSoundServerNothingPlaysAndThatIsLoggedOnce() {
        QFETCH(bool, serverTakesTheConnection);
        QFETCH(int, attempts);
        QTemporaryDir folder;
        const QString socketPath = folder.filePath(QStringLiteral("native"));
        QLocalServer silentServer;
        if (serverTakesTheConnection) {
            // The server listens on the socket but never answers, so a connection opens and then
            // waits.
            QVERIFY(silentServer.listen(socketPath));
        }
        // Saved and restored afterwards; isNull tells an unset variable apart from one set to
        // empty.
        const QByteArray savedServer = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", "unix:" + socketPath.toUtf8());
        LogCapture log;
        {
            PulseAudioOutput output;
            auto player = output.playerWithData(makeToneMp3({}));
            for (int attempt = 0; attempt < attempts; ++attempt) {
                QVERIFY(!player->play());
                QVERIFY(!player->isPlaying());
            }
            player->stop();
        }
        if (savedServer.isNull()) {
            qunsetenv("PULSE_SERVER");
        } else {
            qputenv("PULSE_SERVER", savedServer);
        }
        // One warning in total, however many attempts were made.
        QCOMPARE(log.linesStartingWith(QStringLiteral("⚠️ Audio output unavailable: ")).size(), 1);
    }
};

QTEST_GUILESS_MAIN(AudioOutputTests)
#include "AudioOutputTests.moc"
