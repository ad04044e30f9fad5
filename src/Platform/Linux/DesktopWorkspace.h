#pragma once

// Workspace on a freedesktop desktop. Links open through Qt's desktop services; the other
// platform's privacy-settings links open GNOME Settings or KDE System Settings at the
// nearest page (sound input, screen sharing, privacy) where the desktop has one; files
// are shown through the file manager's org.freedesktop.FileManager1 D-Bus interface.
// Programs are started directly with their arguments, never through a shell.
// Lives on the main thread.

#include "Platform/Workspace.h"

#include <QStringList>
#include <functional>
#include <optional>

namespace mirelo {

struct SettingsPageCommand {
    QString program;
    QStringList arguments;
    bool operator==(const SettingsPageCommand&) const = default;
};

// The command that opens the settings page nearest to the privacy-settings link `url` on
// the desktop named by `currentDesktop` (XDG_CURRENT_DESKTOP, colon-separated names), when
// `hasProgram` finds its program. None for any other link or desktop.
std::optional<SettingsPageCommand> settingsPageCommand(const QUrl& url, const QString& currentDesktop,
                                                       const std::function<bool(const QString&)>& hasProgram);

bool isPrivacySettingsLink(const QUrl& url);

class DesktopWorkspace final : public Workspace {
public:
    void openURL(const QUrl& url) override;
    void activateFileViewerSelecting(const QString& filePath) override;
};

} // namespace mirelo
