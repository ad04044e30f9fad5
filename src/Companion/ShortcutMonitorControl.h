#pragma once

// What the core needs of the global push-to-talk shortcut monitor: start and stop its
// listen-only event source, and its three event streams as signals.
// Lives on the main thread; signals are emitted there.

#include <QObject>

namespace mirelo {

// What the monitor publishes for Control+Alt. `cancelled`: a key other than a modifier went
// down while the chord was held, so the press was the desktop's own shortcut (Control+Alt+T,
// say), not a question; no `released` follows it.
enum class ShortcutTransition { none, pressed, released, cancelled };

class ShortcutMonitorControl : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ShortcutMonitorControl() override = default;

    // Starts listening; harmless while listening. A failure is logged by the monitor and a
    // later start() tries again, as it does once the event source has been lost.
    virtual void start() = 0;
    // Stops listening; harmless when stopped. Sends no `released`.
    virtual void stop() = 0;

signals:
    void shortcutTransition(mirelo::ShortcutTransition transition);
    void newSessionShortcut();
    void escapeKey();
};

} // namespace mirelo
