#pragma once

// What the tray panel reads from the core and asks of it (CompanionManager implements it):
// what the overlay sees (the voice state and the input mode among it), the four permissions,
// the overlay's visibility, the settings the panel changes, the signed-in account and the
// sign-in under way, each with its change signal; and the operations behind the panel's
// buttons. Lives on the main thread; every change signal is emitted there.

#include "Clients/AssistantProfile.h"
#include "Companion/CompanionOverlayState.h"
#include "Support/Task.h"

#include <QList>
#include <QString>
#include <optional>

class QWindow;

namespace mirelo {

class CompanionPanelState : public CompanionOverlayState {
    Q_OBJECT
    Q_PROPERTY(bool isStarted READ isStarted NOTIFY isStartedChanged)
    Q_PROPERTY(bool hasAccessibilityPermission READ hasAccessibilityPermission NOTIFY
                   hasAccessibilityPermissionChanged)
    Q_PROPERTY(bool hasScreenRecordingPermission READ hasScreenRecordingPermission NOTIFY
                   hasScreenRecordingPermissionChanged)
    Q_PROPERTY(
        bool hasMicrophonePermission READ hasMicrophonePermission NOTIFY hasMicrophonePermissionChanged)
    Q_PROPERTY(bool hasScreenContentPermission READ hasScreenContentPermission NOTIFY
                   hasScreenContentPermissionChanged)
    Q_PROPERTY(bool isOverlayVisible READ isOverlayVisible NOTIFY isOverlayVisibleChanged)
    Q_PROPERTY(QString selectedModel READ selectedModel WRITE setSelectedModel NOTIFY selectedModelChanged)
    Q_PROPERTY(std::optional<QString> selectedAssistantProfileId READ selectedAssistantProfileId WRITE
                   setSelectedAssistantProfileId NOTIFY selectedAssistantProfileIdChanged)
    Q_PROPERTY(mirelo::PromptInputMode promptInputMode READ promptInputMode WRITE setPromptInputMode NOTIFY
                   promptInputModeChanged)
    Q_PROPERTY(bool isFirebaseSignedIn READ isFirebaseSignedIn NOTIFY isFirebaseSignedInChanged)
    Q_PROPERTY(std::optional<QString> firebaseSignedInUserDisplayLabel READ firebaseSignedInUserDisplayLabel
                   NOTIFY firebaseSignedInUserDisplayLabelChanged)
    Q_PROPERTY(std::optional<QString> firebaseAuthenticationErrorMessage READ
                   firebaseAuthenticationErrorMessage NOTIFY firebaseAuthenticationErrorMessageChanged)
    Q_PROPERTY(bool isFirebaseAuthenticationInProgress READ isFirebaseAuthenticationInProgress NOTIFY
                   isFirebaseAuthenticationInProgressChanged)
    Q_PROPERTY(bool isRequestingScreenContent READ isRequestingScreenContent WRITE
                   setIsRequestingScreenContent NOTIFY isRequestingScreenContentChanged)

public:
    using CompanionOverlayState::CompanionOverlayState;
    ~CompanionPanelState() override = default;

    // From start() to stop(). Before it the permissions are not read yet and the remembered
    // user is not back, so nothing the panel shows or starts would hold.
    virtual bool isStarted() const = 0;
    virtual bool hasAccessibilityPermission() const = 0;
    virtual bool hasScreenRecordingPermission() const = 0;
    virtual bool hasMicrophonePermission() const = 0;
    virtual bool hasScreenContentPermission() const = 0;
    // All four of the above.
    virtual bool allPermissionsGranted() const = 0;
    virtual bool isOverlayVisible() const = 0;
    virtual QString selectedModel() const = 0;
    virtual QList<AssistantProfile> availableAssistantProfiles() const = 0;
    virtual std::optional<QString> selectedAssistantProfileId() const = 0;
    // The offered profile the stored id names, if it is offered.
    virtual std::optional<AssistantProfile> selectedAssistantProfile() const = 0;
    virtual bool isFirebaseSignedIn() const = 0;
    virtual std::optional<QString> firebaseSignedInUserDisplayLabel() const = 0;
    virtual std::optional<QString> firebaseAuthenticationErrorMessage() const = 0;
    virtual bool isFirebaseAuthenticationInProgress() const = 0;
    virtual bool isRequestingScreenContent() const = 0;

    // The settings rows.
    virtual void setSelectedModel(const QString& model) = 0;
    virtual void setPromptInputMode(PromptInputMode mode) = 0;
    // The panel stores the id itself.
    virtual void setSelectedAssistantProfileId(const std::optional<QString>& id) = 0;
    // Each opening of the panel fetches them again. Never fails.
    virtual Task<void> fetchAssistantProfiles() = 0;

    // The permission rows: the panel raises the flag before the test capture, which clears
    // it when it ends, whatever the outcome. Never fails.
    virtual void setIsRequestingScreenContent(bool requesting) = 0;
    virtual Task<void> requestScreenContentPermission() = 0;

    // The Start button.
    virtual void startOnboarding() = 0;

    // The sign-in form and the footer. They never fail: the core publishes progress and the
    // error message itself. The form writes one message of its own (a Google sign-in
    // without a window).
    virtual Task<void> signInWithEmail(QString emailAddress, QString password) = 0;
    virtual Task<void> createAccountWithEmail(QString emailAddress, QString password) = 0;
    virtual Task<void> signInWithGoogleUsingPresentingWindow(QWindow* presentingWindow) = 0;
    virtual void cancelGoogleSignIn() = 0;
    virtual void cancelEmailSignIn() = 0;
    virtual void setFirebaseAuthenticationErrorMessage(const std::optional<QString>& message) = 0;
    virtual void signOut() = 0;

signals:
    void isStartedChanged();
    void hasAccessibilityPermissionChanged();
    void hasScreenRecordingPermissionChanged();
    void hasMicrophonePermissionChanged();
    void hasScreenContentPermissionChanged();
    void isOverlayVisibleChanged();
    void selectedModelChanged();
    void availableAssistantProfilesChanged();
    void selectedAssistantProfileIdChanged();
    void isFirebaseSignedInChanged();
    void firebaseSignedInUserDisplayLabelChanged();
    void firebaseAuthenticationErrorMessageChanged();
    void isFirebaseAuthenticationInProgressChanged();
    void isRequestingScreenContentChanged();
};

} // namespace mirelo
