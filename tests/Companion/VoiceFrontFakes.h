#pragma once

// Fakes of what the core's voice front talks to: the dictation manager, the shortcut
// monitor, the overlay, the typed-question panel, the reply speech, the identity client,
// the permission checks and the analytics client. Each records what it was asked and has
// plain fields or methods to drive it.

#include "Clients/TextToSpeechClient.h"
#include "Companion/CompanionManager.h"
#include "Companion/DictationControl.h"
#include "Companion/OverlayControl.h"
#include "Companion/ShortcutMonitorControl.h"
#include "Companion/TextInputPanelControl.h"
#include "Platform/AnalyticsClient.h"
#include "Platform/IdentityClient.h"
#include "Platform/PermissionChecks.h"

#include <QList>
#include <QPair>
#include <optional>

namespace mirelo {

// A wait that only ends when the task waiting in it is cancelled.
inline auto waitForever() {
    // The callback ignores its resolver, so no value is ever delivered. Unlike the dictation start
    // below, no cancellation callback is passed.
    return awaitCallback<void>([](Resolver<void>) {});
}

class FakeDictationManager final : public DictationControl {
public:
    bool isRecordingFromKeyboardShortcut() const override { return m_recording; }
    bool isFinalizingTranscript() const override { return m_finalizing; }
    bool isPreparingToRecord() const override { return m_preparing; }
    double currentAudioPowerLevel() const override { return m_level; }

    // A start stays pending until the caller's task is cancelled.
    Task<void> startKeyboardShortcutSession(QString draftText, DraftCallback updateDraftText,
                                            DraftCallback submitDraftText) override {
        // Everything is recorded before suspending, so a test can read lastDraftText and invoke
        // updateDraft or submitDraft while the start is still pending.
        ++startCount;
        lastDraftText = draftText;
        updateDraft = std::move(updateDraftText);
        submitDraft = std::move(submitDraftText);
        // The second lambda runs when the awaiting task is cancelled and counts it. Nothing else
        // ends this wait, so the coroutine never returns normally.
        co_await awaitCallback<void>([](Resolver<void>) {}, [this] { ++startCancellations; });
    }
    void stopDictation(DovanDictationStartSource source) override { stops.append(source); }
    void cancelCurrentDictation(bool) override { ++cancelCount; }

    // All three flags are assigned before any signal fires, so a slot reading any flag sees the
    // new combination. Signals then follow in preparing, recording, finalizing order, and only for
    // flags whose value changed.
    void setFlags(bool preparing, bool recording, bool finalizing) {
        const bool preparingChanged = m_preparing != preparing;
        const bool recordingChanged = m_recording != recording;
        const bool finalizingChanged = m_finalizing != finalizing;
        m_preparing = preparing;
        m_recording = recording;
        m_finalizing = finalizing;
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
    // Unlike setFlags, this emits on every call, even when the level is unchanged.
    void setLevel(double level) {
        m_level = level;
        emit currentAudioPowerLevelChanged();
    }

    int startCount = 0;
    int startCancellations = 0;
    int cancelCount = 0;
    QString lastDraftText;
    DraftCallback updateDraft;
    DraftCallback submitDraft;
    // Each stopDictation call appends its source, so repeated stops keep their order and
    // duplicates.
    QList<DovanDictationStartSource> stops;

private:
    bool m_recording = false;
    bool m_finalizing = false;
    bool m_preparing = false;
    double m_level = 0;
};

class FakeShortcutMonitor final : public ShortcutMonitorControl {
public:
    void start() override { ++startCount; }
    void stop() override { ++stopCount; }
    int startCount = 0;
    int stopCount = 0;
};

class FakeOverlay final : public OverlayControl {
public:
    void showOverlay(CompanionManager&) override { ++showCount; }
    void hideOverlay() override { ++hideCount; }
    // Each fade request's duration is kept, in call order; nothing is hidden or counted in
    // hideCount.
    void fadeOutAndHideOverlay(double durationSeconds) override { fadeDurations.append(durationSeconds); }
    bool hasShownOverlayBefore() const override { return shownBefore; }
    void setHasShownOverlayBefore(bool shown) override { shownBefore = shown; }

    int showCount = 0;
    int hideCount = 0;
    QList<double> fadeDurations;
    bool shownBefore = false;
};

class FakeTextInputPanel final : public TextInputPanelControl {
public:
    void showPanel() override { ++showCount; }
    int showCount = 0;
};

class FakeTextToSpeech final : public TextToSpeechClient {
public:
    // The text is discarded and the task never completes. isPlaying reports only the playing field
    // a test sets, not anything this call did.
    Task<void> speakText(QString) override { co_await waitForever(); }
    bool isPlaying() const override { return playing; }
    void stopPlayback() override {
        ++stopCount;
        // Counts the stop and clears playing, so isPlaying stays false until a test sets the field
        // again.
        playing = false;
    }
    bool playing = false;
    int stopCount = 0;
};

class FakeIdentity final : public IdentityClient {
public:
    void configure() override {}
    std::optional<IdentityUser> currentUser() const override { return std::nullopt; }
    // Every listener gets handle 1 and is never called, so the auth state never changes, and
    // removing a listener does nothing.
    ListenerHandle addAuthStateListener(AuthStateListener) override { return 1; }
    void removeAuthStateListener(ListenerHandle) override {}
    Task<QString> idToken() override {
        // Suspends with no way to resume, so a caller waiting for a token stays pending until its
        // task is cancelled.
        co_await waitForever();
        co_return QString();
    }
};

class FakePermissions final : public PermissionChecks {
public:
    // All three checks report access as granted.
    bool isAccessibilityTrusted() override { return true; }
    bool hasScreenCaptureAccess() override { return true; }
    AuthorizationStatus microphoneAuthorizationStatus() override { return AuthorizationStatus::authorized; }
};

class FakeAnalytics final : public AnalyticsClient {
public:
    // Registering in the constructor routes capture calls made through the shared client to this
    // instance. The destructor clears the shared pointer unconditionally, even if another client
    // was installed meanwhile.
    FakeAnalytics() { AnalyticsClient::setShared(this); }
    ~FakeAnalytics() override { AnalyticsClient::setShared(nullptr); }
    void setup(const AnalyticsConfiguration&) override {}
    void capture(const QString& event, const AnalyticsProperties& properties) override {
        events.append({event, properties});
    }
    // Event names in capture order with duplicates kept, for comparing whole sequences in one
    // check.
    QStringList names() const {
        QStringList result;
        for (const auto& event : events) {
            result.append(event.first);
        }
        return result;
    }
    QList<QPair<QString, AnalyticsProperties>> events;
};

} // namespace mirelo
