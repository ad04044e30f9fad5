/*
 * Stands in for the core behind CompanionPanelState: getters return private fields, and every
 * change to those fields goes through update(), which assigns the value and emits the matching
 * signal only when it differs. Most of the panel's commands append a text entry to `calls`. The
 * settings commands also pass through update(), while the onboarding, cancel and sign-out commands
 * change no state the panel reads. Asynchronous commands park a Resolver in a list. Screen-content
 * requests are resolved oldest-first by finishScreenContentRequest(), while sign-in attempts are
 * never resolved here and end only when their task is cancelled, which counts into
 * cancelledAttempts.
 */
#pragma once

// The core as the panel sees it, with its state set directly by the test; started, signed
// out and with nothing granted until the test says otherwise. Records every operation the
// panel asks for in `calls`; the settings operations also change the state, as the core's
// do. The sign-in operations and the screen-content request wait until the test finishes
// them or their task is cancelled. Main thread.

#include "Companion/CompanionPanelState.h"
#include "Support/Task.h"

#include <QStringList>

namespace mirelo::testing {

// Implements the overlay-facing getters as well as the panel-facing ones; the overlay-only values
// are fixed, so only the fields behind the Drive setters and the commands ever change.
class FakeCompanionPanelState final : public CompanionPanelState {
public:
    // What the overlay reads; the panel reads only the voice state and the input mode.
    CompanionVoiceState voiceState() const override { return m_voiceState; }
    // Fixed at zero, empty or nullopt with no setter, so none of these values ever changes and
    // their signals are never emitted by this fake.
    double currentAudioPowerLevel() const override { return 0; }
    std::optional<QPointF> detectedElementScreenLocation() const override { return std::nullopt; }
    std::optional<QRectF> detectedElementDisplayFrame() const override { return std::nullopt; }
    std::optional<QString> detectedElementBubbleText() const override { return std::nullopt; }
    QString onboardingPromptText() const override { return {}; }
    double onboardingPromptOpacity() const override { return 0; }
    bool showOnboardingPrompt() const override { return false; }
    QString textModeDisplayText() const override { return {}; }
    // Both triggers stay at 0, so a consumer watching for the counter to advance never sees a
    // new-session or cancel-pointing event.
    qint64 newSessionAnimationTrigger() const override { return 0; }
    qint64 cancelPointingTrigger() const override { return 0; }
    PromptInputMode promptInputMode() const override { return m_promptInputMode; }
    // Only logged; showOnboardingPrompt() stays false afterwards.
    void startOnboardingPrompt() override { calls.append(QStringLiteral("startOnboardingPrompt")); }
    void clearDetectedElementLocation() override {
        calls.append(QStringLiteral("clearDetectedElementLocation"));
    }

    bool isStarted() const override { return m_isStarted; }
    bool hasAccessibilityPermission() const override { return m_accessibility; }
    bool hasScreenRecordingPermission() const override { return m_screenRecording; }
    bool hasMicrophonePermission() const override { return m_microphone; }
    bool hasScreenContentPermission() const override { return m_screenContent; }
    // True only once all four flags are set; in the starting state none is, and grantAll() is the
    // single call that sets them all.
    bool allPermissionsGranted() const override {
        return m_accessibility && m_screenRecording && m_microphone && m_screenContent;
    }
    bool isOverlayVisible() const override { return m_isOverlayVisible; }
    QString selectedModel() const override { return m_selectedModel; }
    QList<AssistantProfile> availableAssistantProfiles() const override { return m_profiles; }
    std::optional<QString> selectedAssistantProfileId() const override { return m_selectedProfileId; }
    // Looks the selected id up in the offered profiles. With no id selected, or an id that no
    // offered profile has, it returns nullopt. Example: after offerProfiles({"Tutor"}), selecting
    // "tutor" yields the Tutor profile, but selecting "Tutor" yields nothing, since ids are
    // lower-cased.
    std::optional<AssistantProfile> selectedAssistantProfile() const override {
        for (const auto& profile : m_profiles) {
            if (profile.id == m_selectedProfileId) {
                return profile;
            }
        }
        return std::nullopt;
    }
    bool isFirebaseSignedIn() const override { return m_isSignedIn; }
    std::optional<QString> firebaseSignedInUserDisplayLabel() const override { return m_displayLabel; }
    std::optional<QString> firebaseAuthenticationErrorMessage() const override { return m_errorMessage; }
    bool isFirebaseAuthenticationInProgress() const override { return m_isAuthenticating; }
    bool isRequestingScreenContent() const override { return m_isRequestingScreenContent; }

    void setSelectedModel(const QString& model) override {
        // Logged with the model appended after a space; the signal fires only if the model differs
        // from the current one.
        calls.append(QStringLiteral("setSelectedModel ") + model);
        update(m_selectedModel, model, &CompanionPanelState::selectedModelChanged);
    }
    void setPromptInputMode(PromptInputMode mode) override {
        // The log entry uses rawValue(mode) for the mode's text, and the change signal is taken
        // from CompanionOverlayState's members.
        calls.append(QStringLiteral("setPromptInputMode ") + rawValue(mode));
        update(m_promptInputMode, mode, &CompanionOverlayState::promptInputModeChanged);
    }
    void setSelectedAssistantProfileId(const std::optional<QString>& id) override {
        // Unlike the other settings commands, this one adds nothing to `calls`; it only updates
        // the id and signals a change.
        update(m_selectedProfileId, id, &CompanionPanelState::selectedAssistantProfileIdChanged);
    }
    // Finishes at once and leaves the profiles untouched; a test supplies profiles through
    // offerProfiles().
    Task<void> fetchAssistantProfiles() override {
        calls.append(QStringLiteral("fetchAssistantProfiles"));
        co_return;
    }
    void setIsRequestingScreenContent(bool requesting) override {
        update(m_isRequestingScreenContent, requesting,
               &CompanionPanelState::isRequestingScreenContentChanged);
    }
    // Waits until finishScreenContentRequest() resolves this request. It then stores the outcome
    // as the permission before clearing the requesting flag, so a listener sees the permission
    // signal first. It never sets the requesting flag itself.
    Task<void> requestScreenContentPermission() override {
        calls.append(QStringLiteral("requestScreenContentPermission"));
        const bool granted = co_await pendingScreenContentRequest();
        setScreenContent(granted);
        setIsRequestingScreenContent(false);
    }
    void startOnboarding() override { calls.append(QStringLiteral("startOnboarding")); }
    Task<void> signInWithEmail(QString emailAddress, QString password) override {
        calls.append(QStringLiteral("signIn ") + emailAddress + QLatin1Char('|') + password);
        co_await pendingAttempt();
    }
    Task<void> createAccountWithEmail(QString emailAddress, QString password) override {
        calls.append(QStringLiteral("createAccount ") + emailAddress + QLatin1Char('|') + password);
        co_await pendingAttempt();
    }
    Task<void> signInWithGoogleUsingPresentingWindow(QWindow* window) override {
        calls.append(QStringLiteral("google"));
        // Kept so a test can check which window the panel offered for the Google flow.
        presentingWindow = window;
        co_await pendingAttempt();
    }
    // Both cancel commands only log; they do not end a pending attempt, which ends only when its
    // task is cancelled.
    void cancelGoogleSignIn() override { calls.append(QStringLiteral("cancelGoogle")); }
    void cancelEmailSignIn() override { calls.append(QStringLiteral("cancelEmail")); }
    void setFirebaseAuthenticationErrorMessage(const std::optional<QString>& message) override {
        errorMessages.append(message.value_or(QStringLiteral("<none>")));
        update(m_errorMessage, message, &CompanionPanelState::firebaseAuthenticationErrorMessageChanged);
    }
    // Only logged; the sign-in state changes only through setSignedIn().
    void signOut() override { calls.append(QStringLiteral("signOut")); }

    // Drive: each setter emits once, and only on a change, as the core's do.
    void setStarted(bool started) { update(m_isStarted, started, &CompanionPanelState::isStartedChanged); }
    void setMicrophone(bool granted) {
        update(m_microphone, granted, &CompanionPanelState::hasMicrophonePermissionChanged);
    }
    void setAccessibility(bool granted) {
        update(m_accessibility, granted, &CompanionPanelState::hasAccessibilityPermissionChanged);
    }
    void setScreenRecording(bool granted) {
        update(m_screenRecording, granted, &CompanionPanelState::hasScreenRecordingPermissionChanged);
    }
    void setScreenContent(bool granted) {
        update(m_screenContent, granted, &CompanionPanelState::hasScreenContentPermissionChanged);
    }
    // Each setter emits only for a flag that was still false; allPermissionsGranted() turns true
    // after the last of the four.
    void grantAll() {
        setMicrophone(true);
        setAccessibility(true);
        setScreenRecording(true);
        setScreenContent(true);
    }
    void setOverlayVisible(bool visible) {
        update(m_isOverlayVisible, visible, &CompanionPanelState::isOverlayVisibleChanged);
    }
    void setVoiceState(CompanionVoiceState state) {
        update(m_voiceState, state, &CompanionOverlayState::voiceStateChanged);
    }
    // Signs in with `label` shown for the user, or signs out.
    void setSignedIn(std::optional<QString> label) {
        // The flag is updated before the label, so a listener to isFirebaseSignedInChanged still
        // reads the old label. Changing the label while already signed in emits only the label
        // signal.
        update(m_isSignedIn, label.has_value(), &CompanionPanelState::isFirebaseSignedInChanged);
        update(m_displayLabel, label, &CompanionPanelState::firebaseSignedInUserDisplayLabelChanged);
    }
    void setAuthenticating(bool running) {
        update(m_isAuthenticating, running, &CompanionPanelState::isFirebaseAuthenticationInProgressChanged);
    }
    // Offers profiles titled `titles`, with their lower-cased titles as ids.
    void offerProfiles(const QStringList& titles) {
        // Example: {"Tutor", "Coach"} gives profiles with ids "tutor" and "coach", each with the
        // same fixed system prompt. An equal list emits nothing.
        QList<AssistantProfile> profiles;
        for (const auto& title : titles) {
            AssistantProfile profile;
            profile.id = title.toLower();
            profile.title = title;
            profile.systemPrompt = QStringLiteral("p");
            profiles.append(profile);
        }
        update(m_profiles, profiles, &CompanionPanelState::availableAssistantProfilesChanged);
    }
    // Ends the oldest screen-content request with its test capture's outcome.
    void finishScreenContentRequest(bool granted) { m_screenContentRequests.takeFirst().resolve(granted); }

    // One entry per logged command, in call order.
    QStringList calls;
    // Every message passed to setFirebaseAuthenticationErrorMessage, in order.
    QStringList errorMessages;
    // The window of the latest Google sign-in; null until one is started.
    QWindow* presentingWindow = nullptr;
    // Raised by pendingAttempt()'s cancellation callback, once per cancelled sign-in or
    // account-creation attempt.
    int cancelledAttempts = 0;

private:
    // The attempt's resolver is kept, so that the wait ends only by cancellation.
    detail::CallbackAwaiter<void> pendingAttempt() {
        // One resolver is appended per attempt and is never resolved by any member here. The
        // second callback runs on cancellation and is what counts into cancelledAttempts.
        return awaitCallback<void>([this](Resolver<void> resolver) { m_pendingAttempts.append(resolver); },
                                   [this] { ++cancelledAttempts; });
    }
    detail::CallbackAwaiter<bool> pendingScreenContentRequest() {
        // No cancellation callback is given; requests queue in arrival order, and
        // finishScreenContentRequest() resolves them from the front.
        return awaitCallback<bool>(
            [this](Resolver<bool> resolver) { m_screenContentRequests.append(resolver); });
    }
    // Compares before assigning, so setting the current value neither assigns nor emits; the
    // signal is called through a pointer to member on this object.
    template <typename T, typename Signal> void update(T& field, const T& value, Signal changed) {
        if (field == value) {
            return;
        }
        field = value;
        emit(this->*changed)();
    }

    // Starts true, so the panel sees a started core unless the test calls setStarted(false).
    bool m_isStarted = true;
    CompanionVoiceState m_voiceState = CompanionVoiceState::idle;
    PromptInputMode m_promptInputMode = PromptInputMode::speaking;
    bool m_accessibility = false;
    bool m_screenRecording = false;
    bool m_microphone = false;
    bool m_screenContent = false;
    bool m_isOverlayVisible = false;
    // A non-empty default, so a model is selected before the panel sets one.
    QString m_selectedModel = QStringLiteral("claude-sonnet-4-6");
    QList<AssistantProfile> m_profiles;
    std::optional<QString> m_selectedProfileId;
    bool m_isSignedIn = false;
    std::optional<QString> m_displayLabel;
    std::optional<QString> m_errorMessage;
    bool m_isAuthenticating = false;
    bool m_isRequestingScreenContent = false;
    // Resolvers of sign-in attempts, kept until the object is destroyed.
    QList<Resolver<void>> m_pendingAttempts;
    // Pending screen-content requests, oldest first.
    QList<Resolver<bool>> m_screenContentRequests;
};

} // namespace mirelo::testing
