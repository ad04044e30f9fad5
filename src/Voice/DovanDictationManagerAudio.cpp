// DovanDictationManager: permissions, the input tap and the level meter.

#include "Voice/DovanDictationManager.h"

#include <QPointer>
#include <algorithm>
#include <cmath>

namespace mirelo {

namespace {
constexpr double permissionAnswerReuseSeconds = 1.0;
constexpr float audioPowerGain = 10.2f;
constexpr double audioPowerDecay = 0.72;
constexpr double audioPowerSampleInterval = 0.07;
constexpr double audioPowerFloor = 0.02;
} // namespace

bool DovanDictationManager::needsInitialPermissionRequest() const {
    return m_authorization.microphoneStatus() == AuthorizationStatus::notDetermined ||
           (m_transcriptionProvider->requiresSpeechRecognitionPermission() &&
            m_authorization.speechRecognitionStatus() == AuthorizationStatus::notDetermined);
}

// The shared request is waited for without passing a caller's cancellation on to it, so a
// released shortcut never cuts the request short for the other callers. Clearing it and
// stamping the time happen when it finishes, whatever became of the caller that started it.
Task<bool> DovanDictationManager::requestPermissionsIfNeeded() {
    Task<bool> request = m_activePermissionRequestTask;
    if (!request.isValid()) {
        const double now = Clock::current().now();
        if (m_lastPermissionRequestCompletedAt &&
            now - *m_lastPermissionRequestCompletedAt < permissionAnswerReuseSeconds) {
            const auto status = m_authorization.microphoneStatus();
            co_return status != AuthorizationStatus::denied&& status != AuthorizationStatus::restricted;
        }
        request = m_tasks.bind(requestRequiredPermissions());
        m_activePermissionRequestTask = request;
        // Runs when the request finishes, or when m_tasks ends it, while the members are there.
        request.onFinished([this, request] {
            if (m_activePermissionRequestTask == request) {
                m_activePermissionRequestTask = Task<bool>();
                m_lastPermissionRequestCompletedAt = Clock::current().now();
            }
        });
    }
    if (!request.isFinished()) {
        // Named first: GCC 12 destroys lambdas written inside a co_await expression twice.
        std::function<void(Resolver<void>)> waitForRequest = [request](Resolver<void> resolver) {
            request.onFinished([resolver] { resolver.resolve(); });
        };
        auto finished = awaitCallback<void>(std::move(waitForRequest));
        co_await finished;
    }
    co_return co_await request;
}

Task<bool> DovanDictationManager::requestRequiredPermissions() {
    const bool microphoneGranted = co_await requestMicrophonePermissionIfNeeded();
    if (!microphoneGranted) {
        setLastErrorMessage(QStringLiteral("microphone permission is required for push to talk."));
        co_return false;
    }
    if (m_transcriptionProvider->requiresSpeechRecognitionPermission()) {
        const bool speechGranted = co_await requestSpeechRecognitionPermissionIfNeeded();
        if (!speechGranted) {
            setLastErrorMessage(
                QStringLiteral("speech recognition permission is required for push to talk."));
            co_return false;
        }
    }
    co_return true;
}

Task<bool> DovanDictationManager::requestMicrophonePermissionIfNeeded() {
    return obtainAuthorization(m_authorization.microphoneStatus(),
                               DovanDictationPermissionProblem::microphoneAccessDenied,
                               [this] { return m_authorization.requestMicrophoneAccess(); });
}

Task<bool> DovanDictationManager::requestSpeechRecognitionPermissionIfNeeded() {
    return obtainAuthorization(m_authorization.speechRecognitionStatus(),
                               DovanDictationPermissionProblem::speechRecognitionDenied,
                               [this] { return isSpeechRecognitionGranted(); });
}

Task<bool> DovanDictationManager::isSpeechRecognitionGranted() {
    co_return co_await m_authorization.requestSpeechRecognitionAuthorization() ==
        AuthorizationStatus::authorized;
}

// Granted, refused, or asked for when not determined yet; the problem is published either way.
Task<bool> DovanDictationManager::obtainAuthorization(AuthorizationStatus status,
                                                      DovanDictationPermissionProblem problemWhenRefused,
                                                      const std::function<Task<bool>()>& ask) {
    bool granted = status == AuthorizationStatus::authorized;
    if (status == AuthorizationStatus::notDetermined) {
        granted = co_await ask();
    }
    setCurrentPermissionProblem(granted ? std::nullopt : std::optional(problemWhenRefused));
    co_return granted;
}

void DovanDictationManager::installAudioTap(std::shared_ptr<DovanStreamingTranscriptionSession> session) {
    m_audioEngine.removeTap();
    m_audioEngine.installTap(tapBufferFrameCount,
                             [this, session = std::move(session)](const AudioPCMBuffer& buffer) {
                                 handleCapturedAudioBuffer(buffer, *session);
                             });
}

// Capture thread.
void DovanDictationManager::handleCapturedAudioBuffer(const AudioPCMBuffer& buffer,
                                                      DovanStreamingTranscriptionSession& session) {
    session.appendAudioBuffer(buffer);
    updateAudioPowerLevel(buffer);
}

// Capture thread. The level travels in a queued call on the manager, which Qt drops when
// the manager is destroyed first.
void DovanDictationManager::updateAudioPowerLevel(const AudioPCMBuffer& buffer) {
    if (buffer.floatData == nullptr || buffer.frameLength == 0) {
        return;
    }
    float sumOfSquares = 0;
    for (quint32 frame = 0; frame < buffer.frameLength; ++frame) {
        const float sample = buffer.sample(frame, 0);
        sumOfSquares += sample * sample;
    }
    const float level = std::clamp(
        std::sqrt(sumOfSquares / static_cast<float>(buffer.frameLength)) * audioPowerGain, 0.0f, 1.0f);
    QMetaObject::invokeMethod(
        this, [this, level] { applyAudioPowerLevel(level); }, Qt::QueuedConnection);
}

void DovanDictationManager::applyAudioPowerLevel(double level) {
    setCurrentAudioPowerLevel(std::max(m_currentAudioPowerLevel * audioPowerDecay, level));
    const double now = Clock::current().now();
    if (now - m_lastRecordedAudioPowerSampleDate >= audioPowerSampleInterval) {
        m_lastRecordedAudioPowerSampleDate = now;
        appendAudioPowerSample(std::max(level, audioPowerFloor));
    }
}

void DovanDictationManager::appendAudioPowerSample(double sample) {
    QList<double> history = m_recordedAudioPowerHistory;
    history.append(sample);
    if (history.size() > audioPowerHistoryLength) {
        history.remove(0, history.size() - audioPowerHistoryLength);
    }
    setRecordedAudioPowerHistory(history);
}

} // namespace mirelo
