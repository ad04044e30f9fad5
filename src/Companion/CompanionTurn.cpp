#include "Companion/CompanionTurn.h"

#include "Clients/ClaudeAPI.h"
#include "Clients/TextToSpeechClient.h"
#include "Companion/CompanionAccount.h"
#include "Companion/MemorySessions.h"
#include "Companion/PointingTag.h"
#include "Companion/PublishedSetter.h"
#include "Companion/SystemPrompts.h"
#include "Companion/UsageEvents.h"
#include "Platform/SpeechSynthesizer.h"
#include "Support/BoundedText.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"

namespace mirelo {

namespace {

const QString kApologyLine =
    QStringLiteral("I'm all out of credits. Please ask developer and tell him to bring me back to life.");

QString imageLabel(const CompanionScreenCapture& capture) {
    return capture.label + QStringLiteral(" (image dimensions: %1x%2 pixels)")
                               .arg(capture.screenshotWidthInPixels)
                               .arg(capture.screenshotHeightInPixels);
}

// The stored steps when the proxy sent any (steps missing a half are left out), else the
// local history.
QList<ClaudeHistoryEntry> chatHistory(const std::optional<MemoryContextData>& context,
                                      const QList<ConversationExchange>& localHistory) {
    QList<ClaudeHistoryEntry> history;
    if (context && !context->recentSteps.isEmpty()) {
        for (const auto& step : context->recentSteps) {
            if (step.userInstruction && step.aiResponse) {
                history.append({*step.userInstruction, *step.aiResponse});
            }
        }
        return history;
    }
    for (const auto& exchange : localHistory) {
        history.append({exchange.userTranscript, exchange.assistantResponse});
    }
    return history;
}

QList<ConversationExchange> localHistory(const AccountSession* account) {
    return account != nullptr ? account->conversationHistory() : QList<ConversationExchange>();
}

} // namespace

CompanionTurn::CompanionTurn(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_dependencies(std::move(dependencies)) {}

CompanionTurn::~CompanionTurn() = default;

detail::CallbackAwaiter<void> CompanionTurn::nextTurnOfEventLoop() {
    return awaitCallback<void>(
        [](Resolver<void> resolver) { detail::postToMainThread([resolver] { resolver.resolve(); }); });
}

void CompanionTurn::clear() {
    m_turns.cancel();
    m_currentResponseTask = {};
}

void CompanionTurn::stopSpeech() {
    m_dependencies.elevenLabsTTSClient().stopPlayback();
    if (m_dependencies.speechSynthesizer != nullptr) {
        m_dependencies.speechSynthesizer->stop();
    }
}

void CompanionTurn::withdraw() {
    stopSpeech();
    clearDetectedElementLocation();
    setTextModeDisplayText(QString());
    setVoiceState(CompanionVoiceState::idle);
}

void CompanionTurn::clearDetectedElementLocation() {
    setDetectedElementScreenLocation(std::nullopt);
    setDetectedElementDisplayFrame(std::nullopt);
    setDetectedElementBubbleText(std::nullopt);
}

void CompanionTurn::sendTranscriptToClaudeWithScreenshot(const QString& transcript) {
    m_turns.end();
    m_dependencies.elevenLabsTTSClient().stopPlayback();
    setTextModeDisplayText(QString());
    // The account the question is asked in, if any: the turn is its work and ends with it.
    auto* account = m_dependencies.account->accountSession();
    auto startTurn = [this, &transcript, account] {
        auto turn = runTurn(transcript, account);
        return account != nullptr ? account->bind(std::move(turn)) : turn;
    };
    m_currentResponseTask = m_turns.startAndKeep(startTurn, QStringLiteral("Turn"));
}

// `account` (none when signed out) is there for as long as the turn runs: the turn is bound to it.
Task<void> CompanionTurn::runTurn(QString transcript, AccountSession* account) {
    const CancellationToken turn = co_await currentCancellationToken();
    // What the turn keeps goes to its account and to no other: the turn ends with it.
    auto& accountPart = *m_dependencies.account;
    auto& memorySessions = m_dependencies.memorySessions();
    // The turn begins once the current work is done: a finished dictation publishes its
    // resting flags before it submits, and their delivery must not undo `processing`.
    try {
        co_await nextTurnOfEventLoop();
    } catch (const CancellationError&) {
        co_return;
    }
    const bool isTextMode = m_dependencies.promptInputMode() == PromptInputMode::text;
    setVoiceState(CompanionVoiceState::processing);

    std::optional<QString> sessionId;
    std::optional<MemoryContextData> memoryContext;
    QList<CompanionScreenCapture> captures;
    ClaudeReply reply;
    std::exception_ptr failure;
    // After the captures and after the reply: a failure takes the failure path, and a
    // cancelled turn ends here.
    auto endsAfterWait = [&] {
        if (failure) {
            handleResponseFailure(failure, isTextMode, turn);
            return true;
        }
        return turn.isCancelled();
    };
    try {
        const auto idToken = co_await accountPart.fetchFreshFirebaseIDToken();
        auto& claudeAPI = m_dependencies.claudeAPI();
        claudeAPI.setAuthToken(idToken);

        if (account != nullptr) {
            // Memory needs the account's database user id: a validation interrupted by the
            // network gets its next try now.
            auto validating = accountPart.validateAgainIfInterrupted();
            co_await validating;
        }
        try {
            auto creating = memorySessions.createMemorySessionIfNeeded(account, transcript);
            sessionId = co_await creating;
        } catch (...) {
            // A cancellation is the turn's own (checked below): the account's work ends only
            // with the account, and the turn with it.
            if (!isCancellation(std::current_exception())) {
                logLine(QStringLiteral("⚠️ Memory session creation failed (non-fatal): ") +
                        describeError(std::current_exception()));
            }
        }
        co_await checkCancellation();

        // The slower of the two sets the delay; both are finished before the turn goes on.
        // The captures are waited for second, so they are bound to this frame: a turn ended
        // while it waits for the context ends them too.
        TaskScope captureScope;
        auto memoryContextTask =
            memorySessions.fetchMemoryContextIfAvailable(account, sessionId, transcript);
        auto capturesTask = captureScope.bind(m_dependencies.captureAllScreens());
        memoryContext = co_await memoryContextTask;
        try {
            captures = co_await capturesTask;
        } catch (...) {
            failure = std::current_exception();
        }
        if (endsAfterWait()) {
            co_return;
        }

        QList<ClaudeImage> images;
        for (const auto& capture : std::as_const(captures)) {
            images.append({capture.imageData, imageLabel(capture)});
        }
        const auto history = chatHistory(memoryContext, localHistory(account));
        const auto systemPrompt =
            SystemPrompts::systemPrompt(isTextMode, m_dependencies.selectedAssistantProfile());
        try {
            reply = co_await claudeAPI.analyzeImageStreaming(images, systemPrompt, history, transcript);
        } catch (...) {
            failure = std::current_exception();
            accountPart.noteRefusedFirebaseIDToken(failure, idToken);
        }
        if (endsAfterWait()) {
            co_return;
        }
    } catch (const CancellationError&) {
        co_return;
    }

    const auto parsed = parsePointingTag(reply.text);
    const QString& spokenText = parsed.spokenText;
    if (parsed.coordinate) {
        setVoiceState(CompanionVoiceState::idle);
    }
    const auto target = selectScreenCapture(parsed.screenNumber, captures);
    if (parsed.coordinate && target) {
        if (isTextMode) {
            setDetectedElementBubbleText(spokenText);
            setTextModeDisplayText(QString());
        }
        setDetectedElementScreenLocation(globalScreenPoint(*parsed.coordinate, *target));
        setDetectedElementDisplayFrame(target->displayFrame);
        trackElementPointed(*m_dependencies.analytics, parsed.elementLabel);
        // Whole numbers of any size: the tag allows any number of digits.
        logLine(QStringLiteral("🎯 Element pointing: (%1, %2) → \"%3\"")
                    .arg(QString::number(parsed.coordinate->x(), 'f', 0),
                         QString::number(parsed.coordinate->y(), 'f', 0),
                         boundedText(parsed.elementLabel.value_or(QStringLiteral("element")))));
    } else {
        logLine(QStringLiteral("🎯 Element pointing: ") +
                boundedText(parsed.elementLabel.value_or(QStringLiteral("no element"))));
    }

    if (account != nullptr) {
        account->appendConversationExchange({transcript, spokenText});
        if (sessionId) {
            // Not awaited, and not cancelled with the turn: with the account.
            memorySessions.storeMemoryStep(*account, *sessionId, transcript, spokenText, parsed);
        }
    }
    logLine(
        QStringLiteral("🧠 Conversation history: %1 exchanges").arg(localHistory(account).size()));
    trackAIResponseReceived(*m_dependencies.analytics, spokenText);

    if (isTextMode) {
        if (!parsed.coordinate) {
            setVoiceState(CompanionVoiceState::idle);
            setTextModeDisplayText(spokenText);
        }
    } else if (!spokenText.trimmed().isEmpty()) {
        try {
            co_await m_dependencies.elevenLabsTTSClient().speakText(spokenText);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            handleSpeechFailure(failure, turn);
            co_return;
        }
        setVoiceState(CompanionVoiceState::responding);
    }
    finishTurn(turn);
}

void CompanionTurn::handleResponseFailure(const std::exception_ptr& error, bool isTextMode,
                                          const CancellationToken& turn) {
    if (isCancellation(error) || turn.isCancelled()) {
        if (isTextMode) {
            setTextModeDisplayText(QString());
        }
    } else {
        reportTurnFailure(UsageEvent::responseError, QStringLiteral("⚠️ Companion response error: "),
                          error);
    }
    finishTurn(turn);
}

void CompanionTurn::handleSpeechFailure(const std::exception_ptr& error, const CancellationToken& turn) {
    if (!isCancellation(error) && !turn.isCancelled()) {
        reportTurnFailure(UsageEvent::ttsError, QStringLiteral("⚠️ ElevenLabs TTS error: "), error);
    }
    finishTurn(turn);
}

void CompanionTurn::reportTurnFailure(const QString& event, const QString& logPrefix,
                                      const std::exception_ptr& error) {
    // The description may carry text from outside of any length.
    const auto description = boundedText(describeError(error));
    m_dependencies.analytics->capture(event, {{QStringLiteral("error"), QVariant(description)}});
    logLine(logPrefix + description);
    if (m_dependencies.speechSynthesizer != nullptr) {
        m_dependencies.speechSynthesizer->speak(kApologyLine);
    }
    setVoiceState(CompanionVoiceState::responding);
}

void CompanionTurn::finishTurn(const CancellationToken& turn) {
    if (turn.isCancelled()) {
        return;
    }
    // Playback goes on; the hide-again wait watches it.
    setVoiceState(CompanionVoiceState::idle);
    if (m_dependencies.onTurnFinished) {
        m_dependencies.onTurnFinished();
    }
}

void CompanionTurn::setVoiceState(CompanionVoiceState value) {
    setPublished(this, m_voiceState, value, &CompanionTurn::voiceStateChanged);
}

void CompanionTurn::setDetectedElementScreenLocation(const std::optional<QPointF>& value) {
    setPublished(this, m_detectedElementScreenLocation, value,
                 &CompanionTurn::detectedElementScreenLocationChanged);
}

void CompanionTurn::setDetectedElementDisplayFrame(const std::optional<QRectF>& value) {
    setPublished(this, m_detectedElementDisplayFrame, value,
                 &CompanionTurn::detectedElementDisplayFrameChanged);
}

void CompanionTurn::setDetectedElementBubbleText(const std::optional<QString>& value) {
    setPublished(this, m_detectedElementBubbleText, value, &CompanionTurn::detectedElementBubbleTextChanged);
}

void CompanionTurn::setTextModeDisplayText(const QString& value) {
    setPublished(this, m_textModeDisplayText, value, &CompanionTurn::textModeDisplayTextChanged);
}

} // namespace mirelo
