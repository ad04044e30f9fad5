#pragma once

// The shortcuts into the desktop's privacy settings and the file manager that the
// permission rows use. Holds no state; nothing is positioned despite the name. Main thread.

#include <QString>

namespace mirelo {

class Workspace;

// The privacy-settings links, as the program knows them.
inline const QString kAccessibilitySettingsURL =
    QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
inline const QString kScreenRecordingSettingsURL =
    QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
inline const QString kMicrophoneSettingsURL =
    QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");

class WindowPositionManager {
public:
    WindowPositionManager() = delete;

    static void openAccessibilitySettings(Workspace& workspace);
    static void openScreenRecordingSettings(Workspace& workspace);
    // Shows the program's file selected in the file manager.
    static void revealAppInFinder(Workspace& workspace, const QString& applicationFilePath);
    // Opens `urlText` when it forms a URL; nothing otherwise.
    static void openURLText(Workspace& workspace, const QString& urlText);
};

} // namespace mirelo
