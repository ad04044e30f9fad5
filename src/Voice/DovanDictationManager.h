#pragma once

// Turns one press-and-hold of the push-to-talk shortcut into one final transcript: obtains
// the permissions, opens a session with the provider chosen at creation, feeds it the
// microphone and meters the level; on stop asks for the final transcript and arms a
// fallback timer, and hands a non-blank transcript to the caller's submit closure once the
// manager is at rest.
//
// Lives on the main thread; every property changes there. The provider's callbacks, the
// fallback timer and the level updates hold the manager weakly and do nothing once it is
// gone. The microphone and authorization seams must outlive the manager.
//
// The session reference on the capture thread: the tap is installed with its own reference
// to the session of the recording it serves, and every path that drops that session stops
// the input and removes the tap first. AudioInput::removeTap() returns only once no tap
// call is running, so no buffer reaches a session after it has been dropped, and the
// capture thread needs no lock of its own.
//
// Lifecycle in DovanDictationManager.cpp, permissions and metering in
// DovanDictationManagerAudio.cpp.

#include "Companion/DictationControl.h"
#include "Platform/AudioInput.h"
#include "Platform/MicrophoneAuthorization.h"
#include "Support/Clock.h"
#include "Support/TaskScope.h"
#include "Voice/DovanTranscriptionProvider.h"
#include "Voice/TranscriptionProviderChoice.h"

#include <QList>
#include <QStringList>
#include <memory>
#include <optional>

namespace mirelo {

enum class DovanDictationPermissionProblem { microphoneAccessDenied, speechRecognitionDenied };

struct DovanDictationDraftCallbacks {
    DictationControl::DraftCallback updateDraftText;
    DictationControl::DraftCallback submitDraftText;
};

class DovanDictationManager final : public DictationControl {
    Q_OBJECT
    Q_PROPERTY(
        bool isKeyboardShortcutSessionActiveOrFinalizing READ isKeyboardShortcutSessionActiveOrFinalizing
            NOTIFY isKeyboardShortcutSessionActiveOrFinalizingChanged)
    Q_PROPERTY(QList<double> recordedAudioPowerHistory READ recordedAudioPowerHistory NOTIFY
                   recordedAudioPowerHistoryChanged)
    Q_PROPERTY(QString transcriptionProviderDisplayName READ transcriptionProviderDisplayName NOTIFY
                   transcriptionProviderDisplayNameChanged)
    Q_PROPERTY(std::optional<QString> lastErrorMessage READ lastErrorMessage NOTIFY lastErrorMessageChanged)
    Q_PROPERTY(std::optional<DovanDictationPermissionProblem> currentPermissionProblem READ
                   currentPermissionProblem NOTIFY currentPermissionProblemChanged)

public:
    static const QStringList builtInKeyterms;
    static constexpr int audioPowerHistoryLength = 44;
    static constexpr quint32 tapBufferFrameCount = 1024;

    DovanDictationManager(const TranscriptionProviderFactories& providerFactories, AudioInput& audioInput,
                          MicrophoneAuthorization& authorization, QObject* parent = nullptr);
    ~DovanDictationManager() override;

    bool isRecordingFromKeyboardShortcut() const override { return m_isRecordingFromKeyboardShortcut; }
    bool isFinalizingTranscript() const override { return m_isFinalizingTranscript; }
    bool isPreparingToRecord() const override { return m_isPreparingToRecord; }
    double currentAudioPowerLevel() const override { return m_currentAudioPowerLevel; }
    bool isKeyboardShortcutSessionActiveOrFinalizing() const {
        return m_isKeyboardShortcutSessionActiveOrFinalizing;
    }
    const QList<double>& recordedAudioPowerHistory() const { return m_recordedAudioPowerHistory; }
    const QString& transcriptionProviderDisplayName() const { return m_transcriptionProviderDisplayName; }
    const std::optional<QString>& lastErrorMessage() const { return m_lastErrorMessage; }
    std::optional<DovanDictationPermissionProblem> currentPermissionProblem() const {
        return m_currentPermissionProblem;
    }

    const DovanTranscriptionProvider& transcriptionProvider() const { return *m_transcriptionProvider; }

    Task<void> startKeyboardShortcutSession(QString draftText, DraftCallback updateDraftText,
                                            DraftCallback submitDraftText) override;
    void stopDictation(DovanDictationStartSource source) override;
    void cancelCurrentDictation(bool preserveDraftText) override;

    // Permissions: true when a request would show the system's prompt.
    bool needsInitialPermissionRequest() const;
    // True when recording may proceed. Overlapping callers share one request; a call within
    // 1 s of the last finished request answers from the microphone status alone.
    Task<bool> requestPermissionsIfNeeded();

    // The vocabulary hints handed to the provider: the built-in terms, prepared.
    QStringList transcriptionKeyterms() const;
    // `terms` trimmed, blank ones and case-insensitive repeats dropped (the first stays),
    // in order.
    static QStringList preparedKeyterms(const QStringList& terms);
    // The current recording's draft with `recognizedText` added.
    QString composeDraftText(const QString& recognizedText) const;
    static QString userFacingErrorMessage(const std::exception_ptr& error, const QString& fallback);

signals:
    void isKeyboardShortcutSessionActiveOrFinalizingChanged();
    void recordedAudioPowerHistoryChanged();
    void transcriptionProviderDisplayNameChanged();
    void lastErrorMessageChanged();
    void currentPermissionProblemChanged();

private:
    Task<void> startDictation(DovanDictationStartSource source, QString draftText,
                              DraftCallback updateDraftText, DraftCallback submitDraftText,
                              bool shouldAutomaticallySubmitFinalDraft);
    // False when the recording was cancelled or replaced while its session or the microphone
    // started: the state is someone else's then, and is left alone.
    Task<bool> startRecognitionSession();
    void abandonRecording();
    void stopAudioEngine();
    // Whether a session callback of `recording` is of the recording under way: whatever a
    // session reports once it was cancelled or replaced is dropped.
    bool isCurrentRecording(quint64 recording) const;
    void handleTranscriptUpdate(const QString& text, quint64 recording);
    void handleFinalTranscriptReady(const QString& text, quint64 recording);
    void handleTranscriptionError(const std::exception_ptr& error, quint64 recording);
    void finalizeAfterFallbackTimeout(bool shouldSubmitFinalDraft);
    void finishCurrentDictationSession(bool shouldSubmitFinalDraft);
    void resetDictationState();
    void resetAudioMeter();

    // DovanDictationManagerAudio.cpp
    Task<bool> requestRequiredPermissions();
    Task<bool> requestMicrophonePermissionIfNeeded();
    Task<bool> requestSpeechRecognitionPermissionIfNeeded();
    Task<bool> isSpeechRecognitionGranted();
    Task<bool> obtainAuthorization(AuthorizationStatus status,
                                   DovanDictationPermissionProblem problemWhenRefused,
                                   const std::function<Task<bool>()>& ask);
    void installAudioTap(std::shared_ptr<DovanStreamingTranscriptionSession> session);
    void handleCapturedAudioBuffer(const AudioPCMBuffer& buffer, DovanStreamingTranscriptionSession& session);
    void updateAudioPowerLevel(const AudioPCMBuffer& buffer);
    void applyAudioPowerLevel(double level);
    void appendAudioPowerSample(double sample);

    void setIsRecordingFromKeyboardShortcut(bool value);
    void setIsKeyboardShortcutSessionActiveOrFinalizing(bool value);
    void setIsFinalizingTranscript(bool value);
    void setIsPreparingToRecord(bool value);
    void setCurrentAudioPowerLevel(double value);
    void setRecordedAudioPowerHistory(const QList<double>& value);
    void setTranscriptionProviderDisplayName(const QString& value);
    void setLastErrorMessage(const std::optional<QString>& value);
    void setCurrentPermissionProblem(std::optional<DovanDictationPermissionProblem> value);

    bool m_isRecordingFromKeyboardShortcut = false;
    bool m_isKeyboardShortcutSessionActiveOrFinalizing = false;
    bool m_isFinalizingTranscript = false;
    bool m_isPreparingToRecord = false;
    double m_currentAudioPowerLevel = 0;
    QList<double> m_recordedAudioPowerHistory;
    QString m_transcriptionProviderDisplayName;
    std::optional<QString> m_lastErrorMessage;
    std::optional<DovanDictationPermissionProblem> m_currentPermissionProblem;

    std::unique_ptr<DovanTranscriptionProvider> m_transcriptionProvider;
    AudioInput& m_audioEngine;
    MicrophoneAuthorization& m_authorization;
    std::shared_ptr<DovanStreamingTranscriptionSession> m_activeTranscriptionSession;
    // The recording under way (0 when none); the session callbacks carry theirs, so a report of
    // a session already dropped is told from one of the current session.
    quint64 m_activeSessionRecording = 0;
    quint64 m_lastRecording = 0;
    std::optional<DovanDictationStartSource> m_activeStartSource;
    std::optional<DovanDictationDraftCallbacks> m_draftCallbacks;
    QString m_draftTextBeforeCurrentDictation;
    QString m_latestRecognizedText;
    bool m_shouldAutomaticallySubmitFinalDraft = false;
    bool m_hasFinishedCurrentDictationSession = false;
    TimerHandle m_finalizeFallbackWorkItem;
    double m_lastRecordedAudioPowerSampleDate;
    Task<bool> m_activePermissionRequestTask;
    std::optional<double> m_lastPermissionRequestCompletedAt;
    // The permission wait of the start in progress; a stop, a cancel or a newer start ends it.
    TaskSlot m_pendingStart;
    // The manager's tasks: the starts and the shared permission request.
    TaskScope m_tasks;
};

} // namespace mirelo
