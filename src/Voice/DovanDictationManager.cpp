/*
 * Drives one dictation at a time from a keyboard shortcut. A start clears old errors, asks for
 * permissions through m_pendingStart (which a stop, a cancel or a reset can end), then opens a
 * provider streaming session and starts the audio engine with a tap that feeds that session. Each
 * session's callbacks carry a recording number and hop to the main thread, where they are dropped
 * unless that number is still m_activeSessionRecording. A stop asks the session for its final
 * transcript and schedules a fallback. Whichever of the final transcript, the fallback or a
 * finalizing error comes first finishes the dictation, exactly once. It puts the recognized text
 * onto the earlier draft and then updates or submits it, and resetDictationState returns every
 * field and property to idle.
 */
#include "Voice/DovanDictationManager.h"

#include "Audio/DovanPCM16AudioConverter.h"
#include "Support/BoundedText.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"
#include "Voice/TranscriptionProviderError.h"

#include <QCoreApplication>
#include <QPointer>
#include <limits>

namespace mirelo {

namespace {

const QString logPrefix = QStringLiteral("🎙️ DovanDictationManager: ");
// Fallback delay stopDictation uses when no session is active; otherwise the session's
// finalTranscriptFallbackDelaySeconds() is used.
constexpr double fallbackDelayWithoutSession = 2.4;
// Starting value for the last audio sample date, earlier than any finite time.
constexpr double distantPast = -std::numeric_limits<double>::infinity();

// A flat meter of audioPowerHistoryLength entries, each 0.02, used at construction and by every
// resetAudioMeter().
QList<double> restingAudioPowerHistory() {
    return QList<double>(DovanDictationManager::audioPowerHistoryLength, 0.02);
}

// Reports whether the value changed, so each setter emits its signal only on a real change;
// calling setIsFinalizingTranscript(true) twice emits once.
template <typename T> bool assignIfChanged(T& member, const T& value) {
    if (member == value) {
        return false;
    }
    member = value;
    return true;
}

// Runs `body` on the main thread later, unless `manager` is gone by then. Safe from any thread.
void hopToMainThread(QPointer<DovanDictationManager> manager,
                     std::function<void(DovanDictationManager&)> body) {
    // The queued lambda runs on the application object's thread. The QPointer is checked when it
    // runs, not when it is posted, so a manager destroyed in between is skipped.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [manager = std::move(manager), body = std::move(body)] {
            if (manager) {
                body(*manager);
            }
        },
        Qt::QueuedConnection);
}

} // namespace

const QStringList DovanDictationManager::builtInKeyterms = {
    QStringLiteral("velthorn"), QStringLiteral("Orvel Dovan"), QStringLiteral("Codex"),
    QStringLiteral("Claude"),   QStringLiteral("Anthropic"),   QStringLiteral("OpenAI"),
    QStringLiteral("QML"),      QStringLiteral("Xcode"),       QStringLiteral("Vercel"),
    QStringLiteral("Next.js"),  QStringLiteral("localhost"),
};

DovanDictationManager::DovanDictationManager(const TranscriptionProviderFactories& providerFactories,
                                             AudioInput& audioInput, MicrophoneAuthorization& authorization,
                                             QObject* parent)
    : DictationControl(parent)
    , m_recordedAudioPowerHistory(restingAudioPowerHistory())
    , m_transcriptionProvider(makeTranscriptionProvider(providerFactories))
    , m_audioEngine(audioInput)
    , m_authorization(authorization)
    , m_lastRecordedAudioPowerSampleDate(distantPast) {
    // The provider is built once in the initializer list, so its display name is fixed for the
    // manager's life.
    setTranscriptionProviderDisplayName(m_transcriptionProvider->displayName());
}

DovanDictationManager::~DovanDictationManager() {
    // Stops capture and removes the tap so no audio is delivered to a session after the manager is
    // gone.
    stopAudioEngine();
}

Task<void> DovanDictationManager::startKeyboardShortcutSession(QString draftText,
                                                               DraftCallback updateDraftText,
                                                               DraftCallback submitDraftText) {
    // Automatic submission only happens when the draft is blank. A draft of "  " is submitted with
    // the dictated text, but "hello" only gets the text appended.
    const bool shouldAutomaticallySubmit = draftText.trimmed().isEmpty();
    return m_tasks.bind(startDictation(DovanDictationStartSource::keyboardShortcut, std::move(draftText),
                                       std::move(updateDraftText), std::move(submitDraftText),
                                       shouldAutomaticallySubmit));
}

// The calling task's cancellation (a release of the shortcut) is honoured between the
// phases; a wait that the cancellation cuts short counts as cancelled at that phase. A stop,
// a cancel or a newer start while the permissions are asked for withdraws this start: the
// permission wait, in m_pendingStart, is ended.
Task<void> DovanDictationManager::startDictation(DovanDictationStartSource source, QString draftText,
                                                 DraftCallback updateDraftText, DraftCallback submitDraftText,
                                                 bool shouldAutomaticallySubmitFinalDraft) {
    // A start while a dictation is active or finalizing does nothing, and it does not supersede
    // the running one.
    if (isDictationActive()) {
        co_return;
    }
    const auto cancellation = co_await currentCancellationToken();
    logLine(logPrefix + QStringLiteral("start requested (") + caseName(source) + QLatin1Char(')'));

    if (needsInitialPermissionRequest()) {
        logLine(logPrefix + QStringLiteral("requesting initial permissions"));
        // Here the authorization never shows a window of its own, so there is nothing to
        // bring forward; the pause stays for an authorization that does.
        try {
            // The pause's own cancellation is swallowed; a release is still seen through the
            // cancellation token checked after the permission check.
            co_await sleepFor(0.2);
        } catch (const CancellationError&) {
        }
    }

    setLastErrorMessage(std::nullopt);
    setCurrentPermissionProblem(std::nullopt);
    setIsPreparingToRecord(true);

    bool permitted = false;
    bool interruptedDuringPermissionCheck = false;
    try {
        auto askForPermissions = [this] { return requestPermissionsIfNeeded(); };
        // Keeping the permission task in m_pendingStart lets stopDictation, cancelCurrentDictation
        // and resetDictationState end it, which arrives here as a CancellationError.
        auto permissionCheck = m_pendingStart.startAndKeep(askForPermissions, QStringLiteral("Permission check"));
        permitted = co_await permissionCheck;
    } catch (const CancellationError&) {
        interruptedDuringPermissionCheck = true;
    }
    // Order matters: a denial is reported first, then a shortcut release (token cancelled), and
    // last an interruption with the token intact, which means another call ended the wait.
    if (!interruptedDuringPermissionCheck && !permitted) {
        logLine(logPrefix + QStringLiteral("permissions missing or denied"));
        setIsPreparingToRecord(false);
        co_return;
    }
    if (cancellation.isCancelled()) {
        logLine(logPrefix + QStringLiteral("start cancelled (shortcut released during permission check)"));
        setIsPreparingToRecord(false);
        co_return;
    }
    if (interruptedDuringPermissionCheck) {
        logLine(logPrefix + QStringLiteral("start request superseded"));
        setIsPreparingToRecord(false);
        co_return;
    }

    // Draft state is set before the session opens, because a session may report before its start
    // returns.
    m_draftTextBeforeCurrentDictation = draftText;
    m_latestRecognizedText.clear();
    m_draftCallbacks = DovanDictationDraftCallbacks{std::move(updateDraftText), std::move(submitDraftText)};
    m_activeStartSource = source;
    m_shouldAutomaticallySubmitFinalDraft = shouldAutomaticallySubmitFinalDraft;
    m_hasFinishedCurrentDictationSession = false;
    setIsFinalizingTranscript(false);
    setIsRecordingFromKeyboardShortcut(true);
    setIsKeyboardShortcutSessionActiveOrFinalizing(true);
    resetAudioMeter();

    // A release between the permission check and here undoes everything just set via
    // resetDictationState().
    if (cancellation.isCancelled()) {
        logLine(logPrefix + QStringLiteral("start cancelled (shortcut released before recording began)"));
        resetDictationState();
        co_return;
    }

    std::exception_ptr failure;
    bool cancelledDuringSessionStart = false;
    bool superseded = false;
    try {
        // False means this recording is no longer current, because a newer start or a reset
        // replaced it; that state belongs to the other call, so nothing is reset here.
        superseded = !co_await startRecognitionSession();
    } catch (const CancellationError&) {
        cancelledDuringSessionStart = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (superseded) {
        logLine(logPrefix + QStringLiteral("start request superseded"));
        co_return;
    }
    if (failure) {
        setIsPreparingToRecord(false);
        setLastErrorMessage(
            userFacingErrorMessage(failure, QStringLiteral("couldn't start voice input. try again.")));
        logLine(QStringLiteral("❌ DovanDictationManager: failed to start recognition session (") +
                m_transcriptionProvider->displayName() + QStringLiteral("): ") + boundedText(describeError(failure)));
        // abandonRecording also cancels any session the failed start left behind, so a half-opened
        // session never stays active.
        abandonRecording();
        co_return;
    }
    // The token is checked even after a normal return, to catch a release that came after the last
    // await.
    if (cancelledDuringSessionStart || cancellation.isCancelled()) {
        logLine(logPrefix + QStringLiteral("start cancelled (shortcut released during session start)"));
        abandonRecording();
        co_return;
    }
    setIsPreparingToRecord(false);
    logLine(logPrefix + QStringLiteral("recognition session started"));
}

void DovanDictationManager::abandonRecording() {
    // The fallback is cancelled first so a timer scheduled for this dictation cannot finish a
    // later one.
    m_finalizeFallbackWorkItem.cancel();
    stopAudioEngine();
    if (m_activeTranscriptionSession) {
        m_activeTranscriptionSession->cancel();
    }
    resetDictationState();
}

void DovanDictationManager::stopAudioEngine() {
    m_audioEngine.stop();
    m_audioEngine.removeTap();
}

// Returns true when this recording is still current once the audio engine has started. Returns
// false when a cancel or newer start replaced it, and throws when the microphone, the converter or
// the provider's start fails.
Task<bool> DovanDictationManager::startRecognitionSession() {
    // A press that cannot record ends here, naming what is missing, before a session opens.
    // Every provider converts the captured audio.
    if (auto microphoneMissing = m_audioEngine.unavailableError()) {
        throw *microphoneMissing;
    }
    if (auto converterMissing = DovanPCM16AudioConverter::unavailableError()) {
        throw *converterMissing;
    }
    // The provider's callbacks arrive on other threads, and after this task has ended.
    QPointer<DovanDictationManager> self(this);
    // Any previous session is cancelled and dropped before a new one is opened.
    if (m_activeTranscriptionSession) {
        m_activeTranscriptionSession->cancel();
        m_activeTranscriptionSession.reset();
    }
    logLine(logPrefix + QStringLiteral("opening transcription provider ") +
            m_transcriptionProvider->displayName());
    const QStringList keyterms = transcriptionKeyterms();

    // The recording counts as current from here: a session may report before its start returns.
    const quint64 recording = ++m_lastRecording;
    m_activeSessionRecording = recording;
    // Every callback carries its recording number. A late final transcript from recording 3
    // arriving while recording 4 is active is dropped by the handler.
    auto onTranscriptUpdate = [self, recording](const QString& text) {
        hopToMainThread(self, [text, recording](DovanDictationManager& manager) {
            manager.handleTranscriptUpdate(text, recording);
        });
    };
    auto onFinalTranscriptReady = [self, recording](const QString& text) {
        hopToMainThread(self, [text, recording](DovanDictationManager& manager) {
            manager.handleFinalTranscriptReady(text, recording);
        });
    };
    auto onError = [self, recording](std::exception_ptr error) {
        hopToMainThread(self, [error, recording](DovanDictationManager& manager) {
            manager.handleTranscriptionError(error, recording);
        });
    };
    auto session = co_await m_transcriptionProvider->startStreamingSession(
        keyterms, std::move(onTranscriptUpdate), std::move(onFinalTranscriptReady), std::move(onError));
    if (!isCurrentRecording(recording)) {
        // Cancelled while the session opened: nobody records into it.
        session->cancel();
        co_return false;
    }
    m_activeTranscriptionSession = session;

    logLine(logPrefix + QStringLiteral("provider ready, starting audio engine"));
    // The tap receives the session by move; m_activeTranscriptionSession keeps its own reference
    // for stop and cancel.
    installAudioTap(std::move(session));
    co_await m_audioEngine.start();
    // A cancel meanwhile stopped the microphone's start itself.
    co_return isCurrentRecording(recording);
}

// resetDictationState stores 0, so after a reset no callback's recording matches until the next
// start.
bool DovanDictationManager::isCurrentRecording(quint64 recording) const {
    return recording != 0 && recording == m_activeSessionRecording;
}

void DovanDictationManager::handleTranscriptUpdate(const QString& text, quint64 recording) {
    if (!isCurrentRecording(recording)) {
        return;
    }
    m_latestRecognizedText = text;
}

void DovanDictationManager::handleFinalTranscriptReady(const QString& text, quint64 recording) {
    if (!isCurrentRecording(recording)) {
        return;
    }
    m_latestRecognizedText = text;
    // Before a stop sets finalizing, a final transcript is only stored as the latest text;
    // finishing waits for the stop.
    if (m_isFinalizingTranscript) {
        finishCurrentDictationSession(m_shouldAutomaticallySubmitFinalDraft);
    }
}

void DovanDictationManager::handleTranscriptionError(const std::exception_ptr& error, quint64 recording) {
    // Errors are ignored once the dictation has finished, when no session is held, or when they
    // come from an older recording.
    if (!m_activeTranscriptionSession || !isCurrentRecording(recording) || m_hasFinishedCurrentDictationSession) {
        return;
    }
    // While finalizing, an error after some text was recognized finishes with that text instead of
    // reporting the error.
    if (m_isFinalizingTranscript && !m_latestRecognizedText.trimmed().isEmpty()) {
        finishCurrentDictationSession(m_shouldAutomaticallySubmitFinalDraft);
        return;
    }
    logLine(QStringLiteral("❌ Dovan dictation error (") + m_transcriptionProvider->displayName() +
            QStringLiteral("): ") + boundedText(describeError(error)));
    setLastErrorMessage(
        userFacingErrorMessage(error, QStringLiteral("couldn't transcribe that. try again.")));
    // False: the draft is not rewritten with partial text when an error ends the dictation.
    cancelCurrentDictation(false);
}

void DovanDictationManager::stopDictation(DovanDictationStartSource source) {
    // Ends a start still waiting on permissions, whichever source stopped.
    m_pendingStart.end();
    // A stop from a source other than the one recording only clears the preparing flag, so a
    // different release cannot stop this dictation.
    if (!m_activeStartSource || *m_activeStartSource != source) {
        setIsPreparingToRecord(false);
        return;
    }
    // A repeated stop while finalizing is ignored, so the fallback timer is not rescheduled.
    if (m_isFinalizingTranscript) {
        return;
    }
    logLine(logPrefix + QStringLiteral("stop requested (") + caseName(source) + QLatin1Char(')'));
    setIsRecordingFromKeyboardShortcut(false);
    setIsFinalizingTranscript(true);

    // The delay is read while the session is still held; with no session it is 2.4 seconds.
    const double fallbackDelay = m_activeTranscriptionSession
                                     ? m_activeTranscriptionSession->finalTranscriptFallbackDelaySeconds()
                                     : fallbackDelayWithoutSession;
    stopAudioEngine();
    if (m_activeTranscriptionSession) {
        m_activeTranscriptionSession->requestFinalTranscript();
    }
    m_finalizeFallbackWorkItem.cancel();
    // Captured now, because resetDictationState may clear the member before the timer fires.
    const bool shouldSubmit = m_shouldAutomaticallySubmitFinalDraft;
    // The timer's body hops to the main thread. There, m_hasFinishedCurrentDictationSession
    // settles any race with the final transcript, so only the first finish has effect.
    m_finalizeFallbackWorkItem =
        Clock::current().schedule(fallbackDelay, [self = QPointer(this), shouldSubmit] {
            hopToMainThread(self, [shouldSubmit](DovanDictationManager& manager) {
                manager.finalizeAfterFallbackTimeout(shouldSubmit);
            });
        });
}

void DovanDictationManager::finalizeAfterFallbackTimeout(bool shouldSubmitFinalDraft) {
    finishCurrentDictationSession(shouldSubmitFinalDraft);
}

void DovanDictationManager::finishCurrentDictationSession(bool shouldSubmitFinalDraft) {
    // Guards against a second finish from the final transcript, the fallback or the error path.
    if (m_hasFinishedCurrentDictationSession) {
        return;
    }
    m_hasFinishedCurrentDictationSession = true;
    m_finalizeFallbackWorkItem.cancel();

    const QString composedDraft = composeDraftText(m_latestRecognizedText);
    const QString trimmedRecognizedText = m_latestRecognizedText.trimmed();
    // Copied because resetDictationState() clears m_draftCallbacks, and submission runs after that
    // reset.
    const auto callbacks = m_draftCallbacks;
    // Without submission, the composed draft is written before teardown. With submission, the
    // callback runs after the state is idle, and is skipped entirely when nothing was recognized.
    if (!shouldSubmitFinalDraft && !composedDraft.isEmpty() && callbacks && callbacks->updateDraftText) {
        callbacks->updateDraftText(composedDraft);
    }
    stopAudioEngine();
    if (m_activeTranscriptionSession) {
        m_activeTranscriptionSession->cancel();
    }
    resetDictationState();
    if (shouldSubmitFinalDraft && !trimmedRecognizedText.isEmpty() && callbacks &&
        callbacks->submitDraftText) {
        callbacks->submitDraftText(composedDraft);
    }
}

// With a draft "Hi" and recognized " hello ", the result is "Hi hello". A draft "Hi " or "Hi\n" is
// followed directly by "hello". A blank draft gives "hello", and blank recognized text returns the
// draft unchanged.
QString DovanDictationManager::composeDraftText(const QString& recognizedText) const {
    const QString recognized = recognizedText.trimmed();
    if (recognized.isEmpty()) {
        return m_draftTextBeforeCurrentDictation;
    }
    const QString& draft = m_draftTextBeforeCurrentDictation;
    if (draft.trimmed().isEmpty()) {
        return recognized;
    }
    if (draft.endsWith(QLatin1Char(' ')) || draft.endsWith(QLatin1Char('\n'))) {
        return draft + recognized;
    }
    return draft + QLatin1Char(' ') + recognized;
}

// preserveDraftText writes the composed draft before teardown; a call while nothing is active only
// ends a pending start.
void DovanDictationManager::cancelCurrentDictation(bool preserveDraftText) {
    m_pendingStart.end();
    if (!isDictationActive()) {
        return;
    }
    m_finalizeFallbackWorkItem.cancel();
    if (preserveDraftText && m_draftCallbacks && m_draftCallbacks->updateDraftText) {
        const auto update = m_draftCallbacks->updateDraftText;
        update(composeDraftText(m_latestRecognizedText));
    }
    stopAudioEngine();
    if (m_activeTranscriptionSession) {
        m_activeTranscriptionSession->cancel();
    }
    resetDictationState();
}

void DovanDictationManager::resetDictationState() {
    // Ending the pending start here withdraws any start still waiting on permissions, whatever
    // triggered the reset.
    m_pendingStart.end();
    m_activeTranscriptionSession.reset();
    m_activeSessionRecording = 0;
    m_draftCallbacks.reset();
    m_activeStartSource.reset();
    m_draftTextBeforeCurrentDictation.clear();
    m_latestRecognizedText.clear();
    m_shouldAutomaticallySubmitFinalDraft = false;
    m_hasFinishedCurrentDictationSession = false;
    setIsPreparingToRecord(false);
    setIsRecordingFromKeyboardShortcut(false);
    setIsKeyboardShortcutSessionActiveOrFinalizing(false);
    setIsFinalizingTranscript(false);
    resetAudioMeter();
}

void DovanDictationManager::resetAudioMeter() {
    setCurrentAudioPowerLevel(0);
    setRecordedAudioPowerHistory(restingAudioPowerHistory());
    m_lastRecordedAudioPowerSampleDate = distantPast;
}

QStringList DovanDictationManager::transcriptionKeyterms() const {
    return preparedKeyterms(builtInKeyterms);
}

// Trims terms, drops empty ones and removes case-insensitive duplicates while keeping the first
// spelling and the order: [" alpha", "Alpha ", ""] gives ["alpha"].
QStringList DovanDictationManager::preparedKeyterms(const QStringList& terms) {
    QStringList keyterms;
    QSet<QString> seen;
    for (const QString& term : terms) {
        const QString trimmed = term.trimmed();
        if (trimmed.isEmpty()) {
            continue;
        }
        const QString folded = trimmed.toLower();
        if (seen.contains(folded)) {
            continue;
        }
        seen.insert(folded);
        keyterms.append(trimmed);
    }
    return keyterms;
}

// Prefers a non-empty TranscriptionProviderError message, then a non-empty general description,
// then `fallback`. Any text taken from the error is passed through boundedText.
QString DovanDictationManager::userFacingErrorMessage(const std::exception_ptr& error,
                                                      const QString& fallback) {
    try {
        std::rethrow_exception(error);
    } catch (const TranscriptionProviderError& providerError) {
        const QString described = providerError.message().trimmed();
        if (!described.isEmpty()) {
            return boundedText(described);
        }
    } catch (...) {
    }
    const QString described = describeError(error).trimmed();
    // This generic description says nothing useful, so the caller's fallback wording is shown
    // instead.
    if (!described.isEmpty() && described != QStringLiteral("The operation couldn’t be completed.")) {
        return boundedText(described);
    }
    return fallback;
}

void DovanDictationManager::setIsRecordingFromKeyboardShortcut(bool value) {
    if (assignIfChanged(m_isRecordingFromKeyboardShortcut, value)) {
        emit isRecordingFromKeyboardShortcutChanged();
    }
}

void DovanDictationManager::setIsKeyboardShortcutSessionActiveOrFinalizing(bool value) {
    if (assignIfChanged(m_isKeyboardShortcutSessionActiveOrFinalizing, value)) {
        emit isKeyboardShortcutSessionActiveOrFinalizingChanged();
    }
}

void DovanDictationManager::setIsFinalizingTranscript(bool value) {
    if (assignIfChanged(m_isFinalizingTranscript, value)) {
        emit isFinalizingTranscriptChanged();
    }
}

void DovanDictationManager::setIsPreparingToRecord(bool value) {
    if (assignIfChanged(m_isPreparingToRecord, value)) {
        emit isPreparingToRecordChanged();
    }
}

void DovanDictationManager::setCurrentAudioPowerLevel(double value) {
    if (assignIfChanged(m_currentAudioPowerLevel, value)) {
        emit currentAudioPowerLevelChanged();
    }
}

void DovanDictationManager::setRecordedAudioPowerHistory(const QList<double>& value) {
    if (assignIfChanged(m_recordedAudioPowerHistory, value)) {
        emit recordedAudioPowerHistoryChanged();
    }
}

void DovanDictationManager::setTranscriptionProviderDisplayName(const QString& value) {
    if (assignIfChanged(m_transcriptionProviderDisplayName, value)) {
        emit transcriptionProviderDisplayNameChanged();
    }
}

void DovanDictationManager::setLastErrorMessage(const std::optional<QString>& value) {
    if (assignIfChanged(m_lastErrorMessage, value)) {
        emit lastErrorMessageChanged();
    }
}

void DovanDictationManager::setCurrentPermissionProblem(
    std::optional<DovanDictationPermissionProblem> value) {
    if (assignIfChanged(m_currentPermissionProblem, value)) {
        emit currentPermissionProblemChanged();
    }
}

} // namespace mirelo
