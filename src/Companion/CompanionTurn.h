#pragma once

// CompanionTurn: one question's turn, from the question to the spoken or shown reply and the
// pointing. The turn is one task kept in currentResponseTask(); a new turn ends it, the core
// cancels it through cancel(), and a cancelled turn ends quietly: no event, no log line, no
// apology, and the voice state stays as it was. It publishes what the overlay shows of a
// turn: the voice state, the pointing and the typed-mode reply.
// A turn belongs to the account signed in when it was asked: it is bound to that account's
// session (AccountSession), so a sign-out, or another account taking the place, ends it where
// it waits (the request in flight aborted) as quietly as a cancellation.
// Main thread; owned by CompanionManager, which publishes this state under the same names.
// Destroying it ends the turn where it waits. The account, the memory sessions and the objects behind
// the functions it is given outlive it.

#include "Clients/CompanionScreenCapture.h"
#include "Clients/MemoryContextData.h"
#include "Companion/AccountSession.h"
#include "Companion/CompanionTypes.h"
#include "Support/Task.h"
#include "Support/TaskScope.h"

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <functional>
#include <optional>

namespace mirelo {

class AnalyticsClient;
class ClaudeAPI;
class CompanionAccount;
class MemorySessions;
class SpeechSynthesizer;
class TextToSpeechClient;

class CompanionTurn final : public QObject {
    Q_OBJECT

public:
    struct Dependencies {
        CompanionAccount* account = nullptr;
        // The memory sessions and the chat and speech clients, made on first use by the core.
        std::function<MemorySessions&()> memorySessions;
        std::function<ClaudeAPI&()> claudeAPI;
        std::function<TextToSpeechClient&()> elevenLabsTTSClient;
        // Every display, the one under the pointer first; may fail.
        std::function<Task<QList<CompanionScreenCapture>>()> captureAllScreens;
        // Read once when a turn begins.
        std::function<PromptInputMode()> promptInputMode;
        std::function<std::optional<AssistantProfile>()> selectedAssistantProfile;
        // The system voice that apologises for a failed turn.
        SpeechSynthesizer* speechSynthesizer = nullptr;
        AnalyticsClient* analytics = nullptr;
        // A turn that was not cancelled has ended (its speech may still play).
        std::function<void()> onTurnFinished;
    };

    explicit CompanionTurn(Dependencies dependencies, QObject* parent = nullptr);
    ~CompanionTurn() override;

    // Ends the wait on a later turn of the event loop, the way a newly started task only
    // begins once the current work is done.
    static detail::CallbackAwaiter<void> nextTurnOfEventLoop();

    CompanionVoiceState voiceState() const { return m_voiceState; }
    std::optional<QPointF> detectedElementScreenLocation() const { return m_detectedElementScreenLocation; }
    std::optional<QRectF> detectedElementDisplayFrame() const { return m_detectedElementDisplayFrame; }
    std::optional<QString> detectedElementBubbleText() const { return m_detectedElementBubbleText; }
    QString textModeDisplayText() const { return m_textModeDisplayText; }
    // The last turn's task, finished or not, until the next replaces it or clear() drops it.
    const Task<void>& currentResponseTask() const { return m_currentResponseTask; }

    // Cancels the running turn, stops the reply's speech and starts a turn for `transcript`.
    void sendTranscriptToClaudeWithScreenshot(const QString& transcript);
    void cancel() { m_turns.cancel(); }
    // Cancels the turn and forgets it.
    void clear();
    // Stops the reply's speech and the apology.
    void stopSpeech();
    // The account that asked has gone, and its turn with it: what that turn left playing or
    // shown goes too (its speech stops, its pointing and typed-mode reply are withdrawn) and the
    // voice state rests.
    void withdraw();
    void clearDetectedElementLocation();
    // The voice front sets the state between turns, the mode switch and Escape the reply.
    void setVoiceState(CompanionVoiceState state);
    void setTextModeDisplayText(const QString& text);

signals:
    void voiceStateChanged();
    void detectedElementScreenLocationChanged();
    void detectedElementDisplayFrameChanged();
    void detectedElementBubbleTextChanged();
    void textModeDisplayTextChanged();

private:
    void setDetectedElementScreenLocation(const std::optional<QPointF>& location);
    void setDetectedElementDisplayFrame(const std::optional<QRectF>& frame);
    void setDetectedElementBubbleText(const std::optional<QString>& text);

    Task<void> runTurn(QString transcript, AccountSession* account);
    void handleResponseFailure(const std::exception_ptr& error, bool isTextMode,
                               const CancellationToken& turn);
    void handleSpeechFailure(const std::exception_ptr& error, const CancellationToken& turn);
    void reportTurnFailure(const QString& event, const QString& logPrefix, const std::exception_ptr& error);
    void finishTurn(const CancellationToken& turn);

    Dependencies m_dependencies;
    CompanionVoiceState m_voiceState = CompanionVoiceState::idle;
    std::optional<QPointF> m_detectedElementScreenLocation;
    std::optional<QRectF> m_detectedElementDisplayFrame;
    std::optional<QString> m_detectedElementBubbleText;
    QString m_textModeDisplayText;
    Task<void> m_currentResponseTask;
    // The running turn: the next one ends it, and so does this object's end. Last, so that it
    // goes first.
    TaskSlot m_turns;
};

} // namespace mirelo
