#pragma once

// One piece of audio ready to play through the audio output (a reply's speech, the
// onboarding music). Made by AudioOutput from MP3 bytes or a file, which has checked that
// they decode.
// Threading: main thread, destruction included; playback itself runs on the output's own
// threads, and destroying the player stops it.

namespace mirelo {

class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;

    // Starts playing from the beginning; does nothing while already playing. False when the
    // audio output cannot play (no sound server), in which case isPlaying() stays false.
    virtual bool play() = 0;
    // Silences the player at once. Doing so while nothing plays does nothing.
    virtual void stop() = 0;
    // True from play() until the last sample has been played or stop() is called.
    virtual bool isPlaying() const = 0;

    // Linear gain, 0 to 1 (values outside are clamped); takes effect at once, also while
    // playing. 1 at creation.
    virtual double volume() const = 0;
    virtual void setVolume(double volume) = 0;
};

} // namespace mirelo
