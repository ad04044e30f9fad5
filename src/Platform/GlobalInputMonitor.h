#pragma once

// A listen-only source of the whole session's keyboard and mouse-button events, whatever
// window has focus: nothing is grabbed, consumed, altered or delayed. Events arrive in the
// model the shortcut monitor and the panels' click-outside rule work with: event types,
// key codes and modifier bits as numbers (below).
// Lives on the main thread; the handler is called there, one event at a time, and never
// after close() or the monitor's destruction.

#include <QtGlobal>
#include <functional>

namespace mirelo {

enum class GlobalInputEventType : quint32 {
    leftMouseDown = 1,
    rightMouseDown = 3,
    keyDown = 10,
    keyUp = 11,
    // A modifier key went down or up; `flags` holds the modifiers after the change.
    flagsChanged = 12,
};

// The mask bit of one event type.
constexpr quint64 eventMaskBit(GlobalInputEventType type) {
    return quint64(1) << quint32(type);
}

// Key codes of the keys that matter here. Escape and N are recognised by the key's
// symbol in the first keyboard layout; every other key reports `other`.
namespace GlobalKeyCode {
constexpr quint16 escape = 53;
constexpr quint16 n = 45;
constexpr quint16 other = 0xFFFF;
} // namespace GlobalKeyCode

// Modifier bits of `GlobalInputEvent::flags`. Alt is the Option key of the model and
// Super its Command key. `otherModifier` stands for held modifiers the model lacks
// (AltGr and other level shifts, Hyper); it keeps such chords from passing as Alt alone.
namespace GlobalModifierFlag {
constexpr quint64 capsLock = 0x10000;
constexpr quint64 shift = 0x20000;
constexpr quint64 control = 0x40000;
constexpr quint64 alt = 0x80000;
constexpr quint64 super = 0x100000;
constexpr quint64 otherModifier = 0x1000000;
} // namespace GlobalModifierFlag

struct GlobalInputEvent {
    GlobalInputEventType type = GlobalInputEventType::keyDown;
    quint16 keyCode = GlobalKeyCode::other;
    quint64 flags = 0;
    // For mouse buttons: the window system's time of the press in milliseconds, the same
    // value Qt's own event for that press carries (QInputEvent::timestamp()); 0 when unknown.
    quint64 timestamp = 0;
};

class GlobalInputMonitor {
public:
    using EventHandler = std::function<void(const GlobalInputEvent&)>;

    virtual ~GlobalInputMonitor() = default;

    // Opens the source for the event types in `eventMask` (OR of eventMaskBit), replacing
    // any open one. False when the platform refuses (no display, no input extension); the
    // reason is logged and nothing stays open.
    virtual bool open(quint64 eventMask, EventHandler handler) = 0;
    // Starts delivering the open source's events through the main event loop. False when
    // it cannot be attached (the source stays open).
    virtual bool attachToEventLoop() = 0;
    // Stops delivering; harmless when not attached.
    virtual void detachFromEventLoop() = 0;
    // Closes the source; harmless when closed.
    virtual void close() = 0;
    // Whether the source is open and still delivering: false after close(), and once the
    // platform's connection behind it is lost (a lost source stays silent until opened again).
    virtual bool isOpen() const = 0;
};

} // namespace mirelo
