#pragma once

// GlobalPushToTalkShortcutMonitor: watches the whole session's keyboard through a
// listen-only GlobalInputMonitor and publishes Control+Alt going down and up, Alt+N and a
// bare Escape. It never consumes or alters an event. A key other than a modifier pressed
// while Control+Alt is held ends the press as `cancelled` (the desktop's shortcut); the chord
// counts again only once it has been let go.
// Lives on the main thread; its signals are emitted there, inside the input source's
// delivery. The source is closed before the monitor goes away, so no event reaches it after.

#include "Companion/ShortcutMonitorControl.h"
#include "Platform/GlobalInputMonitor.h"

#include <memory>

namespace mirelo {

class GlobalPushToTalkShortcutMonitor final : public ShortcutMonitorControl {
    Q_OBJECT
    Q_PROPERTY(bool isShortcutCurrentlyPressed READ isShortcutCurrentlyPressed NOTIFY
                   isShortcutCurrentlyPressedChanged)

public:
    explicit GlobalPushToTalkShortcutMonitor(std::unique_ptr<GlobalInputMonitor> inputMonitor,
                                             QObject* parent = nullptr);
    ~GlobalPushToTalkShortcutMonitor() override;

    void start() override;
    void stop() override;

    // Whether the last transition sent was `pressed`.
    bool isShortcutCurrentlyPressed() const { return m_isShortcutCurrentlyPressed; }

    // One event of the input source. Public so that the decision can be exercised alone.
    void handleEvent(const GlobalInputEvent& event);

signals:
    void isShortcutCurrentlyPressedChanged();

private:
    void setIsShortcutCurrentlyPressed(bool pressed);

    std::unique_ptr<GlobalInputMonitor> m_inputMonitor;
    bool m_hasGlobalEventTap = false;
    bool m_hasGlobalEventTapRunLoopSource = false;
    bool m_isShortcutCurrentlyPressed = false;
    // After a cancelled press, until Control and Alt are no longer both held.
    bool m_isWaitingForChordRelease = false;
};

} // namespace mirelo
