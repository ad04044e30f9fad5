#pragma once

// SessionLockMonitor for an X11 desktop. Lockers say so in different ways, so any of these
// counts as locked:
// - logind's LockedHint of the login session this process runs in (system bus);
// - the desktop's screen saver service, org.freedesktop.ScreenSaver, reporting itself active
//   (session bus: GetActive, then ActiveChanged);
// - for lockers that tell nobody (i3lock, xsecurelock, slock, xtrlock -b, xscreensaver's own
//   blanking): another program's override-redirect window covers a whole monitor, and
//   another client holds the keyboard grab. A menu also grabs the keyboard but covers no
//   monitor, so a menu is no lock; nor is xtrlock without -b, which covers nothing and
//   leaves the screen to be seen.
// The grab is asked by trying one on a window of our own that is never mapped: the server
// answers "already grabbed" while another client holds it and "not viewable" otherwise, so
// the attempt never takes the keyboard. It is asked when such a window appears, then every
// second while one is shown, and whenever isSessionLocked() is called; nothing runs while
// none is shown. A display connection of its own watches the root window's children
// (SubstructureNotify), read when its socket becomes readable. The program's own windows (on
// Qt's connection) never count. Without a display or a bus, that source says "not locked";
// a failure to connect to the display is logged once.
// Threading: main thread; the signal is never emitted after destruction.

#include "Platform/SessionLockMonitor.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QStringList>
#include <QVariantMap>
#include <memory>

namespace mirelo {

class X11SessionLockMonitor final : public SessionLockMonitor {
    Q_OBJECT

public:
    // An empty `displayName` means $DISPLAY. `sessionBus` carries the screen saver service and
    // `systemBus` logind (other buses stand in for them in tests).
    explicit X11SessionLockMonitor(QByteArray displayName = {},
                                   QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                                   QDBusConnection systemBus = QDBusConnection::systemBus());
    ~X11SessionLockMonitor() override;

    bool isSessionLocked() override;

private slots:
    void screenSaverActiveChanged(bool active);
    void loginSessionPropertiesChanged(const QString& interfaceName, const QVariantMap& changed,
                                       const QStringList& invalidated);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace mirelo
