#include "Platform/Linux/KeyRepeat.h"

namespace mirelo {

KeyRepeat::KeyRepeat(std::function<void(quint8 keycode)> onRepeat)
    : m_onRepeat(std::move(onRepeat)) {}

void KeyRepeat::keyPressed(quint8 keycode, bool repeats) {
    if (!repeats) {
        return;
    }
    stop();
    if (!m_timing.enabled || m_timing.intervalSeconds <= 0) {
        return;
    }
    m_key = keycode;
    m_delay = Clock::current().schedule(m_timing.delaySeconds, [this, keycode] {
        // The ticks get a handle of their own: this timer must not be replaced while it runs.
        m_ticks = Clock::current().scheduleRepeating(m_timing.intervalSeconds,
                                                     [this, keycode] { m_onRepeat(keycode); });
        m_onRepeat(keycode);
    });
}

void KeyRepeat::keyReleased(quint8 keycode) {
    if (m_key == keycode) {
        stop();
    }
}

void KeyRepeat::stop() {
    m_key.reset();
    m_delay.cancel();
    m_ticks.cancel();
}

} // namespace mirelo
