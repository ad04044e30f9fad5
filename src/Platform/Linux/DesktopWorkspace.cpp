/*
 * Opens links, and shows files in the desktop's file manager. openURL() ignores invalid links and
 * gives ordinary ones to QDesktopServices. It maps privacy-settings links, through privacyPage()
 * and desktopIs(), to a settings program that it starts detached. settingsPageCommand() decides
 * the command from its arguments alone, with the executable lookup passed in as hasProgram.
 * activateFileViewerSelecting() makes an asynchronous D-Bus call and only logs a failure.
 */
#include "Platform/Linux/DesktopWorkspace.h"

#include "Support/Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

namespace mirelo {

namespace {

// Links with this scheme are privacy-settings links; their query names the page.
const QString kPrivacySettingsScheme = QStringLiteral("x-apple.systempreferences");

enum class PrivacyPage { microphone, accessibility, screenCapture };

// The query must match one of the three names exactly and case-sensitively; any other gives none.
std::optional<PrivacyPage> privacyPage(const QUrl& url) {
    if (!isPrivacySettingsLink(url)) {
        return std::nullopt;
    }
    const QString query = url.query();
    if (query == QStringLiteral("Privacy_Microphone")) {
        return PrivacyPage::microphone;
    }
    if (query == QStringLiteral("Privacy_Accessibility")) {
        return PrivacyPage::accessibility;
    }
    if (query == QStringLiteral("Privacy_ScreenCapture")) {
        return PrivacyPage::screenCapture;
    }
    return std::nullopt;
}

// XDG_CURRENT_DESKTOP may list several names: "ubuntu:GNOME" splits into "ubuntu" and "GNOME", and
// the second matches regardless of case. An empty value matches nothing.
bool desktopIs(const QString& currentDesktop, const QStringList& names) {
    for (const auto& desktop : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (names.contains(desktop, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool isPrivacySettingsLink(const QUrl& url) {
    return url.scheme() == kPrivacySettingsScheme;
}

std::optional<SettingsPageCommand>
settingsPageCommand(const QUrl& url, const QString& currentDesktop,
                    const std::function<bool(const QString&)>& hasProgram) {
    const auto page = privacyPage(url);
    if (!page) {
        return std::nullopt;
    }
    if (desktopIs(currentDesktop, {QStringLiteral("GNOME"), QStringLiteral("Unity")})) {
        const QString program = QStringLiteral("gnome-control-center");
        // A GNOME or Unity desktop without its settings program gives none at once; the KDE branch
        // is not tried.
        if (!hasProgram(program)) {
            return std::nullopt;
        }
        switch (*page) {
        case PrivacyPage::microphone:
            return SettingsPageCommand{program, {QStringLiteral("sound")}};
        case PrivacyPage::screenCapture:
            return SettingsPageCommand{program, {QStringLiteral("sharing")}};
        case PrivacyPage::accessibility:
            return SettingsPageCommand{program, {QStringLiteral("privacy")}};
        }
    }
    // On KDE, only the microphone page has a counterpart; accessibility and screen capture give
    // none.
    if (desktopIs(currentDesktop, {QStringLiteral("KDE")}) && *page == PrivacyPage::microphone) {
        // Plasma 6 names the program without a version; Plasma 5 with one.
        for (const auto& program : {QStringLiteral("systemsettings"), QStringLiteral("systemsettings5")}) {
            if (hasProgram(program)) {
                return SettingsPageCommand{program, {QStringLiteral("kcm_pulseaudio")}};
            }
        }
    }
    return std::nullopt;
}

void DesktopWorkspace::openURL(const QUrl& url) {
    if (!url.isValid()) {
        return;
    }
    if (!isPrivacySettingsLink(url)) {
        QDesktopServices::openUrl(url);
        return;
    }
    const auto command =
        settingsPageCommand(url, qEnvironmentVariable("XDG_CURRENT_DESKTOP"), [](const QString& program) {
            return !QStandardPaths::findExecutable(program).isEmpty();
        });
    if (!command) {
        logLine(QStringLiteral("⚠️ This desktop has no settings page for ") + url.query());
        return;
    }
    // Starts without a shell and without waiting; a program that cannot start is logged, not
    // reported to the caller.
    if (!QProcess::startDetached(command->program, command->arguments)) {
        logLine(QStringLiteral("⚠️ Could not start ") + command->program);
    }
}

void DesktopWorkspace::activateFileViewerSelecting(const QString& filePath) {
    auto message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id, which is left empty here.
    message << QStringList{QUrl::fromLocalFile(filePath).toString(QUrl::FullyEncoded)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message));
    // The watcher is both sender and context, and it deletes itself once the reply arrives, error
    // or not.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher* call) {
        const QDBusPendingReply<> reply = *call;
        if (reply.isError()) {
            logLine(QStringLiteral("⚠️ No file manager could show the program: ") +
                    reply.error().message());
        }
        call->deleteLater();
    });
}

} // namespace mirelo
