#pragma once

// CompanionPanelView: the whole content of the tray panel. It observes the core through
// CompanionPanelState and shows, at every moment, a header with the companion's status, one
// message that says what to do next, exactly one stage block (permission rows, sign-in
// form, Start button or settings rows) and a footer with Quit and Log out. It decides what
// to show and calls the core's operations; it holds no other logic.
//
// Lives on the main thread. Created once by the panel manager and kept while the panel is
// hidden, so the form's texts and the run's prompt flags last until the program quits. It
// runs no code of its own after a wait: the sign-in, the test capture and the microphone
// request are the core's and the microphone authorization's tasks, whose handles it only
// keeps; it learns their outcome from the published state.
//
// The implementation is split by concern:
//   CompanionPanelView.cpp          layout, header, message, footer, the stage rule
//   CompanionPanelView+SignIn.cpp   the sign-in form
//   CompanionPanelView+Setup.cpp    the permission rows, the Start button, the settings rows

#include "Support/Task.h"

#include <QColor>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QMenu;
class QVBoxLayout;

namespace mirelo {

class CompanionPanelState;
class MicrophoneAuthorization;
class NotificationCenter;
class PanelButton;
class PanelSpinner;
class PermissionChecks;
class PermissionRequests;
class StatusDot;
class Workspace;

// What the panel's buttons reach besides the core's published state.
struct CompanionPanelServices {
    PermissionChecks* permissionChecks = nullptr;
    PermissionRequests* permissionRequests = nullptr;
    MicrophoneAuthorization* microphoneAuthorization = nullptr;
    Workspace* workspace = nullptr;
    // The program's own file, which "Find App" shows.
    QString applicationFilePath;
    // Where the panel's dismissal is posted (and its manager observes it).
    NotificationCenter* notificationCenter = nullptr;
};

enum class PanelStage { permissionRows, signInForm, startButton, settingsRows };

class CompanionPanelView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 320;

    CompanionPanelView(CompanionPanelState& core, CompanionPanelServices services, QWidget* parent = nullptr);
    ~CompanionPanelView() override;

    // The stage block, status word, dot colour and message the current state calls for.
    PanelStage stage() const;
    QString headerStatusText() const;
    QColor statusIndicatorColor() const;
    QString messageText() const;
    bool canSubmitFirebaseEmailPasswordForm() const;

    // The height the content needs at the panel's width, measured afresh (also while
    // hidden, before the first showing).
    int fittingHeight() const;

    // Actions.
    void dismissPanel();
    void quitApp();
    void focusEmailField();
    void startGoogleSignIn();
    void requestMicrophonePermission();
    void requestAccessibilityPermission();
    void revealAppForAccessibilityPermission();
    void requestScreenRecordingPermission();
    void requestScreenContentPermission();

public slots:
    // Applies the rules to the core's state afresh; runs at every change the core publishes.
    void evaluateContent();

signals:
    // The content was evaluated again; its fitting height may have changed.
    void contentEvaluated();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct PermissionRow;

    // Building, once.
    QWidget* makeHeader();
    QWidget* makeMessageSection();
    QWidget* makeSettingsRows();
    QWidget* makePermissionsSection();
    QWidget* makeFirebaseLoginSection();
    QWidget* makeStartButton();
    QWidget* makeFooter();
    QWidget* makePermissionRow(PermissionRow& row);
    QWidget* makeSettingsPickerRow(const QString& title, const QList<PanelButton*>& segments);
    QWidget* makeAssistantProfileRow();

    // Evaluating, at each change.
    void updateHeader();
    void updateMessage();
    void updateSettingsRows();
    void updatePermissionRows();
    void updateFirebaseLoginSection();
    void updateFooter();
    void rebuildAssistantProfileMenu();

    void startFirebaseEmailPasswordAuthTask(std::function<Task<void>()> body);
    void selectAssistantProfile(const QString& id);
    void clearSelectedAssistantProfile();

    bool isOnboarded() const;
    void forgetMeasuredSizes() const;

    CompanionPanelState& m_core;
    CompanionPanelServices m_services;
    Task<void> m_firebaseEmailPasswordAuthTask;
    // The form's latest attempt is a Google sign-in, which Cancel ends as closing Google's page
    // does; otherwise Cancel ends the e-mail attempt.
    bool m_isGoogleSignInAttempt = false;
    Task<void> m_screenContentTask;
    Task<bool> m_microphoneRequestTask;
    bool m_hasPromptedForAccessibilityPermission = false;
    bool m_hasRequestedScreenRecordingPermission = false;

    QVBoxLayout* m_content = nullptr;
    // Header.
    StatusDot* m_statusDot = nullptr;
    QLabel* m_statusWord = nullptr;
    PanelButton* m_logInPill = nullptr;
    // Message.
    QWidget* m_shortMessage = nullptr;
    QLabel* m_shortMessageLabel = nullptr;
    QWidget* m_welcomeIntroduction = nullptr;
    QWidget* m_permissionsRevokedMessage = nullptr;
    // Stage blocks.
    QWidget* m_settingsBlock = nullptr;
    QWidget* m_permissionsBlock = nullptr;
    QWidget* m_signInBlock = nullptr;
    QWidget* m_startBlock = nullptr;
    // Settings rows.
    PanelButton* m_sonnetSegment = nullptr;
    PanelButton* m_opusSegment = nullptr;
    PanelButton* m_voiceSegment = nullptr;
    PanelButton* m_textSegment = nullptr;
    QWidget* m_profileRowWithGap = nullptr;
    PanelButton* m_profileMenuButton = nullptr;
    QMenu* m_profileMenu = nullptr;
    // Permission rows, in display order.
    std::vector<std::unique_ptr<PermissionRow>> m_permissionRows;
    QLabel* m_screenRecordingCaption = nullptr;
    // Sign-in form.
    PanelButton* m_googleButton = nullptr;
    QLineEdit* m_emailField = nullptr;
    QLineEdit* m_passwordField = nullptr;
    QLabel* m_authErrorLabel = nullptr;
    PanelButton* m_logInButton = nullptr;
    PanelButton* m_createAccountButton = nullptr;
    PanelSpinner* m_authSpinner = nullptr;
    PanelButton* m_cancelSignInButton = nullptr;
    // Footer.
    QWidget* m_signedInAccountFooter = nullptr;
    QLabel* m_accountLabel = nullptr;
};

} // namespace mirelo
