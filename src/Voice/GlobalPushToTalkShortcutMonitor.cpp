/*
 * Turns global keyboard events into a push-to-talk shortcut whose chord is the control and alt
 * modifiers held together, emitting pressed, released and cancelled transitions, plus signals for
 * a bare Escape and for alt with N. start() opens the input monitor for modifier changes, key
 * downs and key ups, then attaches it to the event loop; stop() undoes both. handleEvent() runs as
 * the monitor's callback and keeps the pressed and waiting-for-release flags.
 */
#include "Voice/GlobalPushToTalkShortcutMonitor.h"

#include "Support/Log.h"

namespace mirelo {

namespace {
// Escape and alt+N are matched against event flags kept to this mask, so bits outside it never
// block a match.
constexpr quint64 kDeviceIndependentModifierMask = 0xFFFF0000;
constexpr quint64 kShortcutModifiers = GlobalModifierFlag::control | GlobalModifierFlag::alt;
} // namespace

GlobalPushToTalkShortcutMonitor::GlobalPushToTalkShortcutMonitor(
    std::unique_ptr<GlobalInputMonitor> inputMonitor, QObject* parent)
    : ShortcutMonitorControl(parent)
    , m_inputMonitor(std::move(inputMonitor)) {}

GlobalPushToTalkShortcutMonitor::~GlobalPushToTalkShortcutMonitor() {
    stop();
}

// Calling it again while the monitor is open does nothing.
void GlobalPushToTalkShortcutMonitor::start() {
    if (m_hasGlobalEventTap) {
        if (m_inputMonitor->isOpen()) {
            return;
        }
        // The source lost its connection: it is made again, as a tap that went missing.
        stop();
    }
    const quint64 mask = eventMaskBit(GlobalInputEventType::flagsChanged) |
                         eventMaskBit(GlobalInputEventType::keyDown) |
                         eventMaskBit(GlobalInputEventType::keyUp);
    if (!m_inputMonitor->open(mask, [this](const GlobalInputEvent& event) { handleEvent(event); })) {
        logLine(QStringLiteral("⚠️ Global push-to-talk: couldn't create CGEvent tap"));
        return;
    }
    // If attaching fails, the monitor is closed and neither flag is set, so a later start() tries
    // afresh.
    if (!m_inputMonitor->attachToEventLoop()) {
        m_inputMonitor->close();
        logLine(QStringLiteral("⚠️ Global push-to-talk: couldn't create event tap run loop source"));
        return;
    }
    m_hasGlobalEventTap = true;
    m_hasGlobalEventTapRunLoopSource = true;
}

// Clears the pressed state without emitting a transition, and may be called repeatedly because
// each step is guarded by its flag.
void GlobalPushToTalkShortcutMonitor::stop() {
    setIsShortcutCurrentlyPressed(false);
    m_isWaitingForChordRelease = false;
    if (m_hasGlobalEventTapRunLoopSource) {
        m_inputMonitor->detachFromEventLoop();
        m_hasGlobalEventTapRunLoopSource = false;
    }
    if (m_hasGlobalEventTap) {
        m_inputMonitor->close();
        m_hasGlobalEventTap = false;
    }
}

void GlobalPushToTalkShortcutMonitor::handleEvent(const GlobalInputEvent& event) {
    const quint64 modifiers = event.flags & kDeviceIndependentModifierMask;
    switch (event.type) {
    case GlobalInputEventType::keyDown:
        // Any key pressed during the chord cancels it; a new press then waits until the chord is
        // released.
        if (m_isShortcutCurrentlyPressed) {
            setIsShortcutCurrentlyPressed(false);
            m_isWaitingForChordRelease = true;
            emit shortcutTransition(ShortcutTransition::cancelled);
            return;
        }
        if (event.keyCode == GlobalKeyCode::escape && modifiers == 0) {
            emit escapeKey();
        } else if (event.keyCode == GlobalKeyCode::n && modifiers == GlobalModifierFlag::alt) {
            emit newSessionShortcut();
        }
        return;
    case GlobalInputEventType::flagsChanged: {
        // Uses the raw flags, so extra modifiers still count: control+alt+shift is held.
        const bool isHeld = (event.flags & kShortcutModifiers) == kShortcutModifiers;
        if (!isHeld) {
            // Letting go of either modifier ends the wait, so the next full chord presses again.
            m_isWaitingForChordRelease = false;
        }
        if (isHeld && !m_isShortcutCurrentlyPressed && !m_isWaitingForChordRelease) {
            setIsShortcutCurrentlyPressed(true);
            emit shortcutTransition(ShortcutTransition::pressed);
        } else if (!isHeld && m_isShortcutCurrentlyPressed) {
            setIsShortcutCurrentlyPressed(false);
            emit shortcutTransition(ShortcutTransition::released);
        }
        return;
    }
    default:
        return;
    }
}

void GlobalPushToTalkShortcutMonitor::setIsShortcutCurrentlyPressed(bool pressed) {
    if (m_isShortcutCurrentlyPressed == pressed) {
        return;
    }
    m_isShortcutCurrentlyPressed = pressed;
    emit isShortcutCurrentlyPressedChanged();
}

} // namespace mirelo
