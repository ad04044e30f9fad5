/*
 * Records the monitor's three signals as they arrive: each shortcut transition is appended to the
 * list in arrival order, while new-session and escape signals only increase their counters.
 */
#pragma once

// Everything a shortcut monitor publishes, in order, kept for a test.

#include "Companion/ShortcutMonitorControl.h"

#include <QList>

namespace mirelo::testing {

struct PublishedShortcuts {
    explicit PublishedShortcuts(ShortcutMonitorControl& monitor) {
        // With the monitor as context object, each lambda runs in the monitor's thread and the
        // connection lasts as long as the monitor.
        QObject::connect(&monitor, &ShortcutMonitorControl::shortcutTransition, &monitor,
                         [this](ShortcutTransition transition) { transitions.append(transition); });
        QObject::connect(&monitor, &ShortcutMonitorControl::newSessionShortcut, &monitor,
                         [this] { ++newSessions; });
        QObject::connect(&monitor, &ShortcutMonitorControl::escapeKey, &monitor, [this] { ++escapes; });
    }
    QList<ShortcutTransition> transitions;
    int newSessions = 0;
    int escapes = 0;
};

} // namespace mirelo::testing
