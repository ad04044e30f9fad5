#pragma once

// A WAV file: the 44-byte RIFF header for integer PCM, then `pcm16Data` unchanged.
// Size fields that would not fit in 32 bits are written as their largest value.

#include <QByteArray>

namespace mirelo {

QByteArray makeWAVFileData(const QByteArray& pcm16Data, int sampleRate, int channelCount, int bitsPerSample);

} // namespace mirelo
