// CompanionManager: keeping the four permission flags current.

#include "Companion/CompanionManager.h"
#include "Companion/UsageEvents.h"
#include "Platform/PermissionChecks.h"
#include "Platform/ScreenCaptureService.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"
#include "Support/UserDefaults.h"

#include <QPointer>

namespace mirelo {

namespace {
// Renders a boolean as "true" or "false" for the log lines.
QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
// Seconds between repeated permission checks.
constexpr double kPermissionPollIntervalSeconds = 1.5;
// A small fixed capture size, enough to tell whether screen content can be read.
constexpr qint64 kScreenContentTestWidth = 320;
constexpr qint64 kScreenContentTestHeight = 240;
} // namespace

void CompanionManager::refreshAllPermissions() {
    auto& checks = *m_dependencies.permissionChecks;
    // Previous values are captured before any setter runs, so the changes and grants below compare
    // old against new.
    const bool hadAccessibility = m_hasAccessibilityPermission;
    const bool hadScreenRecording = m_hasScreenRecordingPermission;
    const bool hadMicrophone = m_hasMicrophonePermission;
    const bool hadAllPermissions = allPermissionsGranted();

    const bool accessibility = checks.isAccessibilityTrusted();
    setHasAccessibilityPermission(accessibility);
    // The push-to-talk monitor follows the accessibility result on every check, starting or
    // stopping accordingly.
    if (accessibility) {
        m_globalPushToTalkShortcutMonitor->start();
    } else {
        m_globalPushToTalkShortcutMonitor->stop();
    }

    const bool screenRecording = checks.hasScreenCaptureAccess();
    // The confirmation is only ever set to true here and is never cleared on a later denial.
    if (screenRecording) {
        UserDefaults::standard().set(DefaultsKey::hasPreviouslyConfirmedScreenRecordingPermission, true);
    }
    setHasScreenRecordingPermission(screenRecording);

    const bool microphone = checks.microphoneAuthorizationStatus() == AuthorizationStatus::authorized;
    setHasMicrophonePermission(microphone);

    // Logs only when one of the three polled permissions changes; screen content is printed but
    // not compared.
    if (accessibility != hadAccessibility || screenRecording != hadScreenRecording ||
        microphone != hadMicrophone) {
        logLine(QStringLiteral("🔑 Permissions — accessibility: %1, screen: %2, mic: %3, screenContent: %4")
                    .arg(flag(accessibility), flag(screenRecording), flag(microphone),
                         flag(m_hasScreenContentPermission)));
    }

    auto& analytics = *m_dependencies.analytics;
    // Reports only false-to-true transitions, so a grant seen on one poll is not reported again on
    // later polls.
    const auto reportGrant = [&analytics](bool before, bool now, const QString& permission) {
        if (!before && now) {
            analytics.capture(UsageEvent::permissionGranted, {{QStringLiteral("permission"), permission}});
        }
    };
    reportGrant(hadAccessibility, accessibility, QStringLiteral("accessibility"));
    reportGrant(hadScreenRecording, screenRecording, QStringLiteral("screen_recording"));
    reportGrant(hadMicrophone, microphone, QStringLiteral("microphone"));

    // Once the flag is true it is kept; otherwise it is reloaded from the stored default.
    if (!m_hasScreenContentPermission) {
        setHasScreenContentPermission(
            UserDefaults::standard().boolean(DefaultsKey::hasScreenContentPermission));
    }

    // Reported once, on the check where the last missing permission arrives.
    if (!hadAllPermissions && allPermissionsGranted()) {
        analytics.capture(UsageEvent::allPermissionsGranted);
    }
}

void CompanionManager::startAccessibilityCheckTimer() {
    QPointer<CompanionManager> weakSelf(this);
    // Repeats every 1.5 seconds. The guarded pointer stops the checks from reaching a destroyed
    // manager.
    m_accessibilityCheckTimer =
        Clock::current().scheduleRepeating(kPermissionPollIntervalSeconds, [weakSelf] {
            if (weakSelf) {
                weakSelf->refreshAllPermissions();
            }
        });
}

Task<void> CompanionManager::requestScreenContentPermission() {
    // Bound to the manager's task scope, so the request ends with it.
    return m_tasks.bind(runScreenContentPermissionRequest());
}

Task<void> CompanionManager::runScreenContentPermissionRequest() {
    auto& service = *m_dependencies.screenCaptureService;
    std::optional<QImage> image;
    QString failure;
    bool cancelled = false;
    try {
        const ShareableContent content = co_await service.shareableContent();
        // With no display nothing is captured, and the attempt ends below as unsuccessful.
        if (!content.displays.isEmpty()) {
            const QList<CapturableWindow> noExcludedWindows;
            image = co_await service.captureImage(content.displays.first(), noExcludedWindows,
                                                  kScreenContentTestWidth, kScreenContentTestHeight);
        }
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (...) {
        failure = describeError(std::current_exception());
    }
    // Cancellation, an error, or no image all just clear the requesting flag; only an error is
    // logged.
    if (cancelled || !failure.isEmpty() || !image) {
        if (!failure.isEmpty()) {
            logLine(QStringLiteral("⚠️ Screen content permission request failed: ") + failure);
        }
        setIsRequestingScreenContent(false);
        co_return;
    }
    // Any image of at least 1×1 counts as a successful capture.
    const bool didCapture = image->width() >= 1 && image->height() >= 1;
    logLine(QStringLiteral("🔑 Screen content capture result — width: %1, height: %2, didCapture: %3")
                .arg(image->width())
                .arg(image->height())
                .arg(flag(didCapture)));
    applyScreenContentPermissionResult(didCapture);
}

void CompanionManager::applyScreenContentPermissionResult(bool didCapture) {
    // The requesting flag is cleared whether or not the capture succeeded.
    setIsRequestingScreenContent(false);
    if (!didCapture) {
        return;
    }
    setHasScreenContentPermission(true);
    UserDefaults::standard().set(DefaultsKey::hasScreenContentPermission, true);
    m_dependencies.analytics->capture(UsageEvent::permissionGranted,
                                      {{QStringLiteral("permission"), QStringLiteral("screen_content")}});
    // Shows the overlay only when it is not already visible and every other condition for it now
    // holds, signed-in state included.
    if (hasCompletedOnboarding() && allPermissionsGranted() && isFirebaseSignedIn() && !m_isOverlayVisible &&
        m_isBrisolCursorEnabled) {
        m_overlayWindowManager->setHasShownOverlayBefore(true);
        showOverlayOnAllScreens();
        setIsOverlayVisible(true);
    }
}

} // namespace mirelo
