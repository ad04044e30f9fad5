#pragma once

// Start at login through an XDG autostart entry: <autostart folder>/<bundle id>.desktop.
// The status is "enabled" exactly when our entry exists, is switched on, and runs this
// program. An entry the desktop has switched off for the user (Hidden=true or
// X-GNOME-Autostart-enabled=false) is "disabledByUser", whichever program it names.
// Registering writes the entry atomically. Threading: main thread.

#include "Platform/LoginItemService.h"

#include <QString>

namespace mirelo {

class XdgAutostartLoginItemService final : public LoginItemService {
public:
    // `autostartFolder` is usually $XDG_CONFIG_HOME/autostart.
    XdgAutostartLoginItemService(QString autostartFolder, QString bundleIdentifier, QString executablePath);

    static QString defaultAutostartFolder();

    LoginItemStatus status() const override;
    std::optional<PlatformError> registerLoginItem() override;

    QString entryPath() const;

private:
    QString m_autostartFolder;
    QString m_bundleIdentifier;
    QString m_executablePath;
};

// Desktop-entry Exec quoting of one argument (field-code percent signs doubled), and the
// reverse for the first argument; an argument holding a field code reads as empty.
QString quoteDesktopExecArgument(const QString& argument);
QString firstDesktopExecArgument(const QString& execValue);

} // namespace mirelo
