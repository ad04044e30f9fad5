/*
 * Turns fixed link texts and a file path into requests to the Workspace. The settings links go
 * through openURLText, which drops text that fails strict parsing or has no scheme. The file
 * manager call passes the path on unchanged.
 */
#include "Panel/WindowPositionManager.h"

#include "Platform/Workspace.h"

#include <QUrl>

namespace mirelo {

void WindowPositionManager::openURLText(Workspace& workspace, const QString& urlText) {
    const QUrl url(urlText, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty()) {
        workspace.openURL(url);
    }
}

void WindowPositionManager::openAccessibilitySettings(Workspace& workspace) {
    openURLText(workspace, kAccessibilitySettingsURL);
}

void WindowPositionManager::openScreenRecordingSettings(Workspace& workspace) {
    openURLText(workspace, kScreenRecordingSettingsURL);
}

void WindowPositionManager::revealAppInFinder(Workspace& workspace, const QString& applicationFilePath) {
    workspace.activateFileViewerSelecting(applicationFilePath);
}

} // namespace mirelo
