#pragma once

// Key repeat in software, for an input source whose events carry no repeats (XInput2 raw
// events). As the X server repeats a held key: while the last repeating key pressed stays
// down, onRepeat(keycode) runs after the delay and then at every interval. Pressing another
// repeating key moves the repeat to it; releasing the repeating key ends it; keys that do
// not repeat (modifiers) change nothing. Time comes from the clock seam.
// Lives on the main thread; onRepeat never runs after stop() or the object's destruction.

#include "Support/Clock.h"

#include <QtGlobal>
#include <functional>
#include <optional>

namespace mirelo {

class KeyRepeat {
public:
    struct Timing {
        bool enabled = true;
        double delaySeconds = 0.66;
        double intervalSeconds = 0.04;
    };

    explicit KeyRepeat(std::function<void(quint8 keycode)> onRepeat);

    // Used from the next press on.
    void setTiming(const Timing& timing) { m_timing = timing; }
    const Timing& timing() const { return m_timing; }

    // `repeats`: whether this key repeats at all.
    void keyPressed(quint8 keycode, bool repeats);
    void keyReleased(quint8 keycode);
    void stop();

private:
    std::function<void(quint8)> m_onRepeat;
    Timing m_timing;
    std::optional<quint8> m_key;
    TimerHandle m_delay;
    TimerHandle m_ticks;
};

} // namespace mirelo
