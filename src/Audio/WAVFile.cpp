/*
 * Builds a 44-byte RIFF/WAVE header for uncompressed integer PCM in front of the given bytes,
 * writing every field little-endian and clamping each numeric value into its unsigned field width.
 */
#include "Audio/WAVFile.h"

#include <QtEndian>
#include <algorithm>
#include <limits>

namespace mirelo {

QByteArray makeWAVFileData(const QByteArray& pcm16Data, int sampleRate, int channelCount, int bitsPerSample) {
    // Negative values become 0 and values above the field's maximum become that maximum, so an
    // out-of-range argument gives a saturated field rather than a wrapped one.
    const auto fit32 = [](qint64 value) {
        return static_cast<quint32>(std::clamp<qint64>(value, 0, std::numeric_limits<quint32>::max()));
    };
    const auto fit16 = [](qint64 value) {
        return static_cast<quint16>(std::clamp<qint64>(value, 0, std::numeric_limits<quint16>::max()));
    };
    const qint64 dataSize = pcm16Data.size();

    QByteArray file;
    file.reserve(44 + pcm16Data.size());
    const auto appendTag = [&file](const char* tag) {
        file.append(tag, 4);
    };
    const auto append32 = [&file](quint32 value) {
        uchar bytes[4];
        qToLittleEndian(value, bytes);
        file.append(reinterpret_cast<const char*>(bytes), 4);
    };
    const auto append16 = [&file](quint16 value) {
        uchar bytes[2];
        qToLittleEndian(value, bytes);
        file.append(reinterpret_cast<const char*>(bytes), 2);
    };

    appendTag("RIFF");
    // The RIFF size counts everything after its own 8 bytes: the remaining 36 header bytes plus
    // the data.
    append32(fit32(36 + dataSize));
    appendTag("WAVE");
    appendTag("fmt ");
    // A 16-byte fmt chunk with format tag 1, plain integer PCM.
    append32(16);
    append16(1);
    append16(fit16(channelCount));
    append32(fit32(sampleRate));
    // Three ints multiplied may not fit 64 bits: the byte rate is taken in double, which is
    // exact wherever the result fits the field, and clamped before it becomes an integer.
    const double byteRate = double(sampleRate) * channelCount * bitsPerSample / 8;
    append32(
        fit32(static_cast<qint64>(std::clamp(byteRate, -1.0, double(std::numeric_limits<quint32>::max())))));
    // This is the block align, the bytes per frame: 2 channels at 16 bits give 4, and at 44100 Hz
    // the byte rate above is 176400.
    append16(fit16(qint64(channelCount) * bitsPerSample / 8));
    append16(fit16(bitsPerSample));
    appendTag("data");
    append32(fit32(dataSize));
    file.append(pcm16Data);
    return file;
}

} // namespace mirelo
