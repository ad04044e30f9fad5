/*
 * Test doubles for the core's seams: each overrides its interface with public fields that a test
 * sets beforehand and reads afterwards. Asynchronous members are Task coroutines, and their
 * holding variants park a Resolver from awaitCallback that goes on only when the test resolves it,
 * or is dropped when the waiting task is cancelled. The identity fake keeps a map of auth-state
 * listeners and calls them on every change of user, so sign-in, sign-out and a direct signIn() all
 * reach listeners the same way. The dictation setters emit the interface's change signals, so
 * observers see flags move as they would with the real control.
 */
#pragma once

// Fakes of the seams and interfaces the core uses, each with drive and inspect members.

#include "Clients/TextToSpeechClient.h"
#include "Companion/DictationControl.h"
#include "Companion/OverlayControl.h"
#include "Companion/ShortcutMonitorControl.h"
#include "Companion/TextInputPanelControl.h"
#include "Platform/AnalyticsClient.h"
#include "Platform/GoogleSignInClient.h"
#include "Platform/IdentityClient.h"
#include "Platform/LoginItemService.h"
#include "Platform/PermissionChecks.h"
#include "Support/Clock.h"
#include "Support/PlatformError.h"

#include <QList>
#include <QPair>
#include <QUrl>
#include <functional>
#include <map>
#include <optional>

namespace mirelo::testing {

// A wait that only ends when the task waiting in it is cancelled.
inline auto waitForever() {
    // The resolver is stored in shared storage that both callbacks capture; nothing here ever
    // resolves it, so the wait stays pending until the cancel callback resets the stored resolver.
    auto held = std::make_shared<std::optional<Resolver<void>>>();
    return awaitCallback<void>([held](Resolver<void> resolver) { *held = resolver; },
                               [held] { held->reset(); });
}

// One call to capture(): the event name and its properties as passed.
struct CapturedEvent {
    QString name;
    AnalyticsProperties properties;
};

// Records every event.
class RecordingAnalyticsClient final : public AnalyticsClient {
public:
    // Counts every setup and keeps only the last configuration, so a test can check both how often
    // setup ran and with what.
    void setup(const AnalyticsConfiguration& configuration) override {
        ++setupCount;
        this->configuration = configuration;
    }
    void capture(const QString& event, const AnalyticsProperties& properties) override {
        events.append({event, properties});
    }
    // Event names in the order they were captured, duplicates kept.
    QStringList names() const {
        QStringList result;
        for (const auto& event : events) {
            result << event.name;
        }
        return result;
    }
    // Events with exactly this name, in capture order; an empty list when none match.
    QList<CapturedEvent> named(const QString& name) const {
        QList<CapturedEvent> result;
        for (const auto& event : events) {
            if (event.name == name) {
                result << event;
            }
        }
        return result;
    }

    QList<CapturedEvent> events;
    AnalyticsConfiguration configuration;
    int setupCount = 0;
};

// Everything starts denied, with the microphone notDetermined, until a test sets the fields or
// calls grantAll().
class FakePermissionChecks final : public PermissionChecks {
public:
    bool isAccessibilityTrusted() override { return accessibility; }
    bool hasScreenCaptureAccess() override { return screenRecording; }
    AuthorizationStatus microphoneAuthorizationStatus() override { return microphone; }
    QString unavailableExplanation() override { return explanation; }
    // Leaves `explanation` as it was.
    void grantAll() {
        accessibility = screenRecording = true;
        microphone = AuthorizationStatus::authorized;
    }

    bool accessibility = false;
    bool screenRecording = false;
    AuthorizationStatus microphone = AuthorizationStatus::notDetermined;
    QString explanation;
};

// Signs in at once, fails with `failure`, or waits until finishPendingSignIn().
class FakeIdentityClient final : public IdentityClient {
public:
    // The email methods leave `credential` empty; the credential method leaves email and password
    // empty.
    struct SignInCall {
        QString method; // "password", "signUp" or "credential"
        QString email;
        QString password;
        GoogleAuthCredential credential;
    };

    // Counts the call and runs the hook before any wait; a positive configureSeconds suspends on
    // the current clock (virtual in the fixture), while zero or less finishes without suspending.
    Task<void> configure() override {
        ++configureCount;
        if (whenConfigured) {
            whenConfigured();
        }
        if (configureSeconds > 0) {
            co_await sleepFor(configureSeconds);
        }
    }
    std::optional<QString> oauthClientID() const override { return clientID; }
    std::optional<IdentityUser> currentUser() const override { return user; }
    // Handles start at 1 and only grow, so none is reused; removing an unknown handle erases
    // nothing.
    ListenerHandle addAuthStateListener(AuthStateListener listener) override {
        const auto handle = m_nextHandle++;
        listeners[handle] = std::move(listener);
        return handle;
    }
    void removeAuthStateListener(ListenerHandle handle) override { listeners.erase(handle); }
    // Each sign-in entry point records its call and goes through signInCall().
    Task<void> signInWithEmail(QString email, QString password) override {
        return signInCall({QStringLiteral("password"), email, password, {}});
    }
    Task<void> createUserWithEmail(QString email, QString password) override {
        return signInCall({QStringLiteral("signUp"), email, password, {}});
    }
    Task<void> signInWithCredential(GoogleAuthCredential credential) override {
        return signInCall({QStringLiteral("credential"), {}, {}, credential});
    }
    // Every call is counted, failing ones too; on failure the user stays signed in, otherwise
    // signing in nobody tells each listener the user is gone.
    std::optional<PlatformError> signOut() override {
        ++signOutCount;
        if (signOutFailure) {
            return signOutFailure;
        }
        signIn(std::nullopt);
        return std::nullopt;
    }
    // Only one request is held per setting of holdsNextIdToken, since the flag is cleared before
    // waiting. The token is read after the wait, so a test may change or clear `token` while a
    // request is held; no token throws error 17017.
    Task<QString> idToken() override {
        ++idTokenRequests;
        if (holdsNextIdToken) {
            holdsNextIdToken = false;
            auto hold = [this](Resolver<void> resolver) {
                m_heldIdToken = resolver;
            };
            auto cancelled = [this] {
                m_heldIdToken.reset();
                ++idTokenCancellations;
            };
            auto held = awaitCallback<void>(std::move(hold), std::move(cancelled));
            co_await held;
        }
        if (!token) {
            throw PlatformError(QStringLiteral("MireloFirebaseAuth"), 17017, QStringLiteral("no token"));
        }
        co_return *token;
    }
    // Kept in the order the core reported them, duplicates included.
    void idTokenWasRejected(const QString& refused) override { rejectedTokens.append(refused); }
    // Changes the signed-in user and tells every listener.
    void signIn(std::optional<IdentityUser> newUser) {
        user = std::move(newUser);
        // Listeners are called on a copy, so a listener that adds or removes listeners during the
        // call does not disturb the loop; one removed meanwhile still receives this change.
        auto current = listeners;
        for (auto& [handle, listener] : current) {
            listener(user);
        }
    }
    // True from the moment a request is held until it is released or given up.
    bool isHoldingIdToken() const { return m_heldIdToken && !m_heldIdToken->isSettled(); }
    // Answers the held token request with the token of that moment.
    void releaseIdToken() {
        // Does nothing when no request has been held.
        if (m_heldIdToken) {
            m_heldIdToken->resolve();
        }
    }
    // Does nothing when no sign-in has been held.
    void finishPendingSignIn() {
        if (m_pending) {
            m_pending->resolve();
        }
    }

    // What currentUser() reports; sign-in and sign-out calls change it.
    std::optional<IdentityUser> user;
    std::optional<QString> token;
    // The configured app's OAuth client id (so that the core has no configuration to warn about).
    std::optional<QString> clientID = QStringLiteral("fake-oauth-client-id");
    std::map<ListenerHandle, AuthStateListener> listeners;
    int configureCount = 0;
    // Runs inside configure(), which in the program waits for the keyring.
    std::function<void()> whenConfigured;
    // How long configure() takes, on the current clock (the keyring's answer).
    double configureSeconds = 0;
    int signOutCount = 0;
    int idTokenRequests = 0;
    // The next token request waits for releaseIdToken(); one given up is counted.
    bool holdsNextIdToken = false;
    int idTokenCancellations = 0;
    // Tokens the core said a service refused, in order.
    QStringList rejectedTokens;
    // What a successful sign-in signs in.
    IdentityUser userAfterSignIn{QStringLiteral("uid-1"), std::nullopt, QStringLiteral("ada@example.com")};
    // Makes each later sign-in call throw this error after it is recorded.
    std::optional<PlatformError> failure;
    std::optional<PlatformError> signOutFailure;
    // Not cleared by a held call, so every sign-in call waits for finishPendingSignIn() while it
    // is set.
    bool holdsSignIn = false;
    QList<SignInCall> signInCalls;

private:
    // The call is recorded first, so held and failing calls appear in signInCalls too. A held call
    // waits with no cancel callback, then either throws `failure` or signs in userAfterSignIn and
    // notifies the listeners.
    Task<void> signInCall(SignInCall call) {
        signInCalls.append(call);
        if (holdsSignIn) {
            auto pending = awaitCallback<void>([this](Resolver<void> resolver) { m_pending = resolver; });
            co_await pending;
        }
        if (failure) {
            throw *failure;
        }
        signIn(userAfterSignIn);
    }

    ListenerHandle m_nextHandle = 1;
    std::optional<Resolver<void>> m_pending;
    std::optional<Resolver<void>> m_heldIdToken;
};

// Answers each sign-in with `result` (nothing: neither result nor error), `failure`, or
// waits for finish(); records the order of calls.
class FakeGoogleSignInClient final : public GoogleSignInClient {
public:
    // Records each client id in the order it was set.
    void setConfiguration(const QString& clientID) override { configuredClientIDs.append(clientID); }
    void signOut() override { calls.append(QStringLiteral("signOut")); }
    // Records the call before failing, so a failed attempt still shows in `calls`; a result of
    // nullopt yields neither result nor error.
    Task<std::optional<GoogleSignInResult>> signIn(QWindow*) override {
        calls.append(QStringLiteral("signIn"));
        if (failure) {
            throw *failure;
        }
        co_return result;
    }
    // Records every URL offered and claims only those listed in handledURLs.
    bool handleURL(const QUrl& url) override {
        offered.append(url);
        return handledURLs.contains(url);
    }
    QStringList calls;
    QStringList configuredClientIDs;
    std::optional<GoogleSignInResult> result =
        GoogleSignInResult{QStringLiteral("google-id-token"), QStringLiteral("google-access-token")};
    std::optional<PlatformError> failure;
    QList<QUrl> offered;
    QList<QUrl> handledURLs;
};

class FakeLoginItemService final : public LoginItemService {
public:
    // A login item disabled by the user reports that, whether or not it is registered.
    LoginItemStatus status() const override {
        if (disabledByUser) {
            return LoginItemStatus::disabledByUser;
        }
        return registered ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
    }
    // Counts each attempt; a failure returns the error and leaves `registered` unchanged.
    std::optional<PlatformError> registerLoginItem() override {
        ++registerCount;
        if (failure) {
            return failure;
        }
        registered = true;
        return std::nullopt;
    }
    bool registered = false;
    bool disabledByUser = false;
    int registerCount = 0;
    std::optional<PlatformError> failure;
};

// Reports the dictation flags from plain fields; the setters change a field and emit the matching
// change signal.
class FakeDictation final : public DictationControl {
public:
    bool isRecordingFromKeyboardShortcut() const override { return recording; }
    bool isFinalizingTranscript() const override { return finalizing; }
    bool isPreparingToRecord() const override { return preparing; }
    double currentAudioPowerLevel() const override { return level; }
    // Records the draft and keeps only the submit callback, dropping the other. A held start waits
    // with a cancel callback that forgets the resolver and counts the cancellation.
    Task<void> startKeyboardShortcutSession(QString draftText, DraftCallback, DraftCallback submit) override {
        startedDrafts.append(draftText);
        submitDraftText = std::move(submit);
        if (holdsStart) {
            // Held until cancelled; a fake destroyed first abandons the start (its waiter
            // resumes with an error on a later turn of the loop).
            auto hold = [this](Resolver<void> resolver) {
                m_heldStart = resolver;
            };
            auto cancelled = [this] {
                m_heldStart.reset();
                ++startCancellations;
            };
            co_await awaitCallback<void>(std::move(hold), std::move(cancelled));
        }
    }
    // Records each stop's source in order.
    void stopDictation(DovanDictationStartSource source) override { stops.append(source); }
    // As the real one: a cancelled dictation submits nothing afterwards.
    void cancelCurrentDictation(bool preserveDraftText) override {
        // Records whether the draft was to be kept.
        cancelCalls.append(preserveDraftText);
        submitDraftText = nullptr;
    }

    // Each setter emits its signal even when the value does not change.
    void setRecording(bool value) {
        recording = value;
        emit isRecordingFromKeyboardShortcutChanged();
    }
    void setFinalizing(bool value) {
        finalizing = value;
        emit isFinalizingTranscriptChanged();
    }
    void setPreparing(bool value) {
        preparing = value;
        emit isPreparingToRecordChanged();
    }
    void setLevel(double value) {
        level = value;
        emit currentAudioPowerLevelChanged();
    }
    // Signals only the flags that change, preparing first.
    void setFlags(bool isPreparing, bool isRecording, bool isFinalizing) {
        // Changes are computed before assigning, against the old values, and all three flags are
        // set before any signal, so a slot reading any flag sees the new state.
        const bool preparingChanged = preparing != isPreparing;
        const bool recordingChanged = recording != isRecording;
        const bool finalizingChanged = finalizing != isFinalizing;
        preparing = isPreparing;
        recording = isRecording;
        finalizing = isFinalizing;
        if (preparingChanged) {
            emit isPreparingToRecordChanged();
        }
        if (recordingChanged) {
            emit isRecordingFromKeyboardShortcutChanged();
        }
        if (finalizingChanged) {
            emit isFinalizingTranscriptChanged();
        }
    }

    bool recording = false;
    bool finalizing = false;
    bool preparing = false;
    double level = 0;
    // A held start stays pending until the caller's task is cancelled.
    bool holdsStart = false;
    QStringList startedDrafts;
    DraftCallback submitDraftText;
    int startCancellations = 0;
    QList<DovanDictationStartSource> stops;
    QList<bool> cancelCalls;

private:
    std::optional<Resolver<void>> m_heldStart;
};

class FakeShortcutMonitor final : public ShortcutMonitorControl {
public:
    // Only counts calls; nothing is monitored.
    void start() override { ++startCount; }
    void stop() override { ++stopCount; }
    int startCount = 0;
    int stopCount = 0;
};

class FakeOverlay final : public OverlayControl {
public:
    // shownAfterMarking captures whether setHasShownOverlayBefore(true) came before this show; the
    // state argument is not used.
    void showOverlay(CompanionOverlayState&) override {
        ++showCount;
        shownAfterMarking = shownBefore;
        visible = true;
    }
    void hideOverlay() override {
        ++hideCount;
        visible = false;
    }
    // Hides at once and records the duration, but is not counted in hideCount.
    void fadeOutAndHideOverlay(double durationSeconds) override {
        fadeDurations.append(durationSeconds);
        visible = false;
    }
    bool hasShownOverlayBefore() const override { return shownBefore; }
    void setHasShownOverlayBefore(bool shown) override { shownBefore = shown; }

    bool visible = false;
    bool shownBefore = false;
    bool shownAfterMarking = false;
    int showCount = 0;
    int hideCount = 0;
    QList<double> fadeDurations;
};

class FakeTextInputPanel final : public TextInputPanelControl {
public:
    // Counts calls and keeps whether the panel is shown; no window is made.
    void showPanel() override {
        ++showCount;
        shown = true;
    }
    void hidePanel() override {
        ++hideCount;
        shown = false;
    }
    int showCount = 0;
    int hideCount = 0;
    bool shown = false;
};

// Starts "playing" at once, fails with `failure`, or waits until startPlayback(); a wait
// cancelled by the calling task ends with CancellationError.
class FakeTextToSpeech final : public TextToSpeechClient {
public:
    enum class Mode { startsAtOnce, fails, waitsForStart };

    // The text is recorded before the mode is checked, so failed and held requests count as
    // spoken. On cancellation the pending resolver is kept (only the count changes), and `playing`
    // turns true only when the wait ends normally or there was none.
    Task<void> speakText(QString text) override {
        spoken.append(text);
        if (mode == Mode::fails) {
            throw failure;
        }
        if (mode == Mode::waitsForStart) {
            auto hold = [this](Resolver<void> resolver) {
                m_pendingStart = resolver;
            };
            auto cancelled = [this] {
                ++cancelledCount;
            };
            co_await awaitCallback<void>(std::move(hold), std::move(cancelled));
        }
        playing = true;
    }
    bool isPlaying() const override { return playing; }
    // Counts the call and clears `playing`; a start still pending is not released.
    void stopPlayback() override {
        ++stopCount;
        playing = false;
    }
    // True from the hold until startPlayback() resolves it.
    bool isWaitingForStart() const { return m_pendingStart && !m_pendingStart->isSettled(); }
    void startPlayback() {
        if (m_pendingStart) {
            m_pendingStart->resolve();
        }
    }

    Mode mode = Mode::startsAtOnce;
    PlatformError failure{QStringLiteral("ElevenLabsTTS"), 500, QStringLiteral("TTS API error (500): boom")};
    QStringList spoken;
    bool playing = false;
    int stopCount = 0;
    int cancelledCount = 0;

private:
    std::optional<Resolver<void>> m_pendingStart;
};

} // namespace mirelo::testing
