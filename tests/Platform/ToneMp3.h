#pragma once

// MP3 audio made for a test: a sine tone written as a WAV file and encoded by lame.
// lame records its encoder delay and padding, so the decoded tone has exactly its length.

#include <QByteArray>

namespace mirelo::test {

struct Tone {
    double seconds = 1.0;
    double frequency = 440.0;
    double amplitude = 0.5;
    int sampleRate = 44100;
    int channelCount = 1;
};

// A 16-bit PCM WAV file of the tone.
QByteArray makeToneWav(const Tone& tone);
// Empty when lame is missing or fails.
QByteArray makeToneMp3(const Tone& tone);

} // namespace mirelo::test
