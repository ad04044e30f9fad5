/*
 * Stands in for a streaming transcription provider so voice tests can script every outcome.
 * startStreamingSession counts the call, keeps the keyterms, and builds a session holding the
 * three callbacks. It publishes that session through lastSession and the creation hook before any
 * hold or failure. It then returns the session, or suspends until releaseHeldStart when held, and
 * throws the configured failure after that point if one is set. The session does nothing but count
 * what it is asked; transcripts and errors reach the caller only when the test invokes the send
 * methods.
 */
#pragma once

// A transcription provider and its sessions driven by the test: starts succeed at once,
// fail, or wait until the test settles them; a session records what it is asked and
// calls back only when the test says so.

#include "Voice/DovanTranscriptionProvider.h"

#include <atomic>
#include <functional>
#include <optional>

namespace mirelo {

// The session forwards the provider's callbacks only on the test's say-so. Its fallback delay is
// the provider's value at the moment the session was built.
class FakeTranscriptionSession final : public DovanStreamingTranscriptionSession {
public:
    FakeTranscriptionSession(DovanTranscriptionProvider::TextCallback onUpdate,
                             DovanTranscriptionProvider::TextCallback onFinal,
                             DovanTranscriptionProvider::ErrorCallback onError, double fallbackDelay)
        : m_onUpdate(std::move(onUpdate))
        , m_onFinal(std::move(onFinal))
        , m_onError(std::move(onError))
        , m_fallbackDelay(fallbackDelay) {}

    double finalTranscriptFallbackDelaySeconds() const override { return m_fallbackDelay; }
    void appendAudioBuffer(const AudioPCMBuffer& buffer) override {
        ++m_appendedBuffers;
        // Without a hook the buffer is only counted.
        if (m_onAppend) {
            m_onAppend(buffer);
        }
    }
    // Only counted: no final transcript follows unless the test calls sendFinalTranscript.
    void requestFinalTranscript() override { ++m_finalTranscriptRequests; }
    void cancel() override { ++m_cancelCount; }

    // Drive: the callbacks as the provider would call them.
    void sendUpdate(const QString& text) const { m_onUpdate(text); }
    void sendFinalTranscript(const QString& text) const { m_onFinal(text); }
    void sendError(std::exception_ptr error) const { m_onError(std::move(error)); }
    // Runs on the capture thread with each buffer (set before audio flows).
    void setOnAppend(std::function<void(const AudioPCMBuffer&)> onAppend) {
        m_onAppend = std::move(onAppend);
    }

    // Inspect.
    int appendedBuffers() const { return m_appendedBuffers; }
    int finalTranscriptRequests() const { return m_finalTranscriptRequests; }
    int cancelCount() const { return m_cancelCount; }

private:
    DovanTranscriptionProvider::TextCallback m_onUpdate;
    DovanTranscriptionProvider::TextCallback m_onFinal;
    DovanTranscriptionProvider::ErrorCallback m_onError;
    double m_fallbackDelay;
    std::function<void(const AudioPCMBuffer&)> m_onAppend;
    // Atomic, unlike the other two counters, because appendAudioBuffer runs on the capture thread
    // while the test reads the count from its own thread.
    std::atomic<int> m_appendedBuffers = 0;
    int m_finalTranscriptRequests = 0;
    int m_cancelCount = 0;
};

class FakeTranscriptionProvider final : public DovanTranscriptionProvider {
public:
    // immediate hands back the session at once; held parks the start until releaseHeldStart.
    enum class StartMode { immediate, held };

    // By default the provider is configured and needs no speech-recognition permission.
    explicit FakeTranscriptionProvider(QString displayName = QStringLiteral("AssemblyAI"),
                                       bool requiresSpeechRecognition = false, bool configured = true)
        : m_displayName(std::move(displayName))
        , m_requiresSpeechRecognition(requiresSpeechRecognition)
        , m_configured(configured) {}

    QString displayName() const override { return m_displayName; }
    bool requiresSpeechRecognitionPermission() const override { return m_requiresSpeechRecognition; }
    bool isConfigured() const override { return m_configured; }
    std::optional<QString> unavailableExplanation() const override { return std::nullopt; }

    Task<std::shared_ptr<DovanStreamingTranscriptionSession>>
    startStreamingSession(QStringList keyterms, TextCallback onTranscriptUpdate,
                          TextCallback onFinalTranscriptReady, ErrorCallback onError) override {
        ++m_startCount;
        // Keyterms and the session are recorded before any hold or failure, so a start that is
        // still held, or that then throws, can still be inspected.
        m_lastKeyterms = keyterms;
        auto session = std::make_shared<FakeTranscriptionSession>(std::move(onTranscriptUpdate),
                                                                  std::move(onFinalTranscriptReady),
                                                                  std::move(onError), m_fallbackDelay);
        m_lastSession = session;
        if (m_onSessionCreated) {
            // The hook runs before the start returns, so a test can install setOnAppend before the
            // caller can feed any audio.
            m_onSessionCreated(*session);
        }
        if (m_startMode == StartMode::held) {
            auto hold = [this](Resolver<void> resolver) {
                // A later held start overwrites this resolver.
                m_heldStart = resolver;
            };
            co_await awaitCallback<void>(std::move(hold));
        }
        // Checked after the hold, so a held start that is configured to fail throws only once it
        // is released. The session already exists and is recorded as lastSession even then.
        if (m_startFailure) {
            std::rethrow_exception(m_startFailure);
        }
        co_return session;
    }

    // Drive.
    void setStartMode(StartMode mode) { m_startMode = mode; }
    void setStartFailure(std::exception_ptr failure) { m_startFailure = std::move(failure); }
    void setFallbackDelay(double seconds) { m_fallbackDelay = seconds; }
    // Runs on each new session before any audio can reach it.
    void setOnSessionCreated(std::function<void(FakeTranscriptionSession&)> hook) {
        m_onSessionCreated = std::move(hook);
    }
    // Lets a held start finish (succeeding or failing as configured).
    void releaseHeldStart() { std::exchange(m_heldStart, std::nullopt)->resolve(); }

    // Inspect.
    int startCount() const { return m_startCount; }
    // A kept resolver that has already settled does not count as held.
    bool isStartHeld() const { return m_heldStart.has_value() && !m_heldStart->isSettled(); }
    const QStringList& lastKeyterms() const { return m_lastKeyterms; }
    const std::shared_ptr<FakeTranscriptionSession>& lastSession() const { return m_lastSession; }

private:
    QString m_displayName;
    bool m_requiresSpeechRecognition;
    bool m_configured;
    StartMode m_startMode = StartMode::immediate;
    std::exception_ptr m_startFailure;
    // Each session copies this value when it is created, so setFallbackDelay only affects sessions
    // started afterwards.
    double m_fallbackDelay = 2.8;
    std::optional<Resolver<void>> m_heldStart;
    std::function<void(FakeTranscriptionSession&)> m_onSessionCreated;
    int m_startCount = 0;
    QStringList m_lastKeyterms;
    std::shared_ptr<FakeTranscriptionSession> m_lastSession;
};

} // namespace mirelo
