/*
 * Checks the bytes makeWAVFileData writes: a 44-byte RIFF/WAVE header with a 16-byte PCM fmt
 * chunk, followed by a data chunk holding the given samples unchanged. Header fields are read back
 * at fixed offsets as little-endian integers. A second test drives the byte-rate field with
 * arguments large enough to overflow a plain product.
 */
#include "Audio/WAVFile.h"

#include <QTest>
#include <QtEndian>
#include <limits>

using namespace mirelo;

namespace {

// Reads a little-endian 32-bit field at a byte offset; offset + 4 must lie within bytes.
quint32 le32(const QByteArray& bytes, int offset) {
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}
// The same for a 16-bit field; offset + 2 must lie within bytes.
quint16 le16(const QByteArray& bytes, int offset) {
    return qFromLittleEndian<quint16>(bytes.constData() + offset);
}

} // namespace

class WAVFileTests : public QObject {
    Q_OBJECT

private slots:
    void wavHeaderDescribesTheSamples_data() {
        QTest::addColumn<int>("dataSize");
        QTest::newRow("no samples") << 0;
        QTest::newRow("one second") << 32000;
    }
    void wavHeaderDescribesTheSamples() {
        QFETCH(int, dataSize);
        // Qt::Uninitialized skips zero-filling, since every byte is set next.
        QByteArray samples(dataSize, Qt::Uninitialized);
        for (int i = 0; i < dataSize; ++i) {
            // i * 7 wraps into a char, giving a varying pattern so the data copy can be checked
            // byte for byte.
            samples[i] = char(i * 7);
        }
        const QByteArray file = makeWAVFileData(samples, 16000, 1, 16);
        // A 12-byte RIFF header, a 24-byte fmt chunk and an 8-byte data chunk header come to 44
        // bytes.
        QCOMPARE(file.size(), 44 + dataSize);
        QCOMPARE(file.mid(0, 4), QByteArray("RIFF"));
        // The RIFF size counts everything after its own 8 bytes: 44 − 8 + dataSize.
        QCOMPARE(le32(file, 4), quint32(36 + dataSize));
        QCOMPARE(file.mid(8, 4), QByteArray("WAVE"));
        QCOMPARE(file.mid(12, 4), QByteArray("fmt "));
        QCOMPARE(le32(file, 16), 16u);
        // Format tag 1 marks uncompressed PCM; the next field is the channel count.
        QCOMPARE(le16(file, 20), quint16(1));
        QCOMPARE(le16(file, 22), quint16(1));
        QCOMPARE(le32(file, 24), 16000u);
        // The byte rate is 16000 × 1 channel × 16 bits / 8 = 32000. The block align at offset 32
        // is 1 × 16 / 8 = 2.
        QCOMPARE(le32(file, 28), 32000u);
        QCOMPARE(le16(file, 32), quint16(2));
        QCOMPARE(le16(file, 34), quint16(16));
        QCOMPARE(file.mid(36, 4), QByteArray("data"));
        QCOMPARE(le32(file, 40), quint32(dataSize));
        QCOMPARE(file.mid(44), samples);
    }

    // The byte rate of any arguments is their product / 8 held to the 32-bit field, without
    // an overflow on the way (the sanitized build stops on one).
    void wavByteRateIsHeldToItsField_data() {
        QTest::addColumn<int>("sampleRate");
        QTest::addColumn<int>("channelCount");
        QTest::addColumn<int>("bitsPerSample");
        QTest::addColumn<quint32>("byteRate");
        const int most = std::numeric_limits<int>::max();
        QTest::newRow("48 kHz stereo") << 48000 << 2 << 16 << 192000u;
        // 268435455 × 2 × 64 / 8 = 4294967280, just 15 below the 32-bit limit.
        QTest::newRow("just fits") << 268435455 << 2 << 64 << 4294967280u;
        // The product of three largest ints is far past 2^32 − 1 and is held to it.
        QTest::newRow("every factor the largest int") << most << most << most << 4294967295u;
        // A negative product is held to 0.
        QTest::newRow("negative") << -most << most << most << 0u;
    }
    void wavByteRateIsHeldToItsField() {
        QFETCH(int, sampleRate);
        QFETCH(int, channelCount);
        QFETCH(int, bitsPerSample);
        QFETCH(quint32, byteRate);
        // With an empty sample block the file is only the header; offset 28 is the byte rate.
        QCOMPARE(le32(makeWAVFileData(QByteArray(), sampleRate, channelCount, bitsPerSample), 28), byteRate);
    }
};

QTEST_GUILESS_MAIN(WAVFileTests)
#include "WAVFileTests.moc"
