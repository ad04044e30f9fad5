/*
 * Builds a 16-bit PCM WAV of a sine tone in memory and turns it into MP3 by writing it to a
 * temporary folder and running lame there. makeToneMp3 returns an empty array when the WAV cannot
 * be written or lame does not finish cleanly.
 */
#include "Platform/ToneMp3.h"

#include <QDataStream>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <numbers>

namespace mirelo::test {

QByteArray makeToneWav(const Tone& tone) {
    // Rounded to whole frames: 1.0 s at 44100 Hz gives 44100 frames, so mono dataBytes is 88200.
    const auto frames = static_cast<quint32>(std::lround(tone.seconds * tone.sampleRate));
    const quint32 dataBytes = frames * static_cast<quint32>(tone.channelCount) * 2;
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    // The RIFF size counts the 36 header bytes after this field plus the sample data.
    out << quint32(36 + dataBytes);
    out.writeRawData("WAVEfmt ", 8);
    // fmt chunk: size 16, format 1 (PCM), channels, rate, byte rate, block align and 16 bits per
    // sample.
    out << quint32(16) << quint16(1) << quint16(tone.channelCount) << quint32(tone.sampleRate)
        << quint32(tone.sampleRate * tone.channelCount * 2) << quint16(tone.channelCount * 2) << quint16(16);
    out.writeRawData("data", 4);
    out << dataBytes;
    for (quint32 i = 0; i < frames; ++i) {
        const double value =
            tone.amplitude * std::sin(2 * std::numbers::pi * tone.frequency * i / tone.sampleRate);
        for (int channel = 0; channel < tone.channelCount; ++channel) {
            // Every channel gets the same sample; 32767 maps an amplitude of 1.0 to full scale.
            out << qint16(std::lround(value * 32767));
        }
    }
    return bytes;
}

QByteArray makeToneMp3(const Tone& tone) {
    // The folder and both files are removed when this goes out of scope, after the MP3 has been
    // read.
    QTemporaryDir folder;
    const QString wavPath = folder.filePath(QStringLiteral("tone.wav"));
    const QString mp3Path = folder.filePath(QStringLiteral("tone.mp3"));
    QFile wav(wavPath);
    if (!wav.open(QIODevice::WriteOnly) || wav.write(makeToneWav(tone)) < 0) {
        return {};
    }
    wav.close();
    QProcess lame;
    lame.start(QStringLiteral("lame"),
               {QStringLiteral("--quiet"), QStringLiteral("-b"), QStringLiteral("128"), wavPath, mp3Path});
    // Fails when lame cannot start, runs past 30 s, crashes or exits non-zero.
    if (!lame.waitForFinished(30000) || lame.exitStatus() != QProcess::NormalExit || lame.exitCode() != 0) {
        return {};
    }
    QFile mp3(mp3Path);
    return mp3.open(QIODevice::ReadOnly) ? mp3.readAll() : QByteArray();
}

} // namespace mirelo::test
