#pragma once

// One recording streamed to the speech service over a WebSocket, turn by turn. The socket
// goes through the proxy the environment names for its URL, as the HTTP requests do
// (ProxyEnvironment.h); one Qt cannot speak to fails the start rather than being bypassed.
// Three serial contexts keep it consistent without locks: the state queue owns every turn
// field, flag and the readiness wait, and is the only place the callbacks are called from;
// the send queue's thread owns the socket, performs every send in the order queued and
// receives and decodes the incoming messages; the main thread opens, requests the final
// transcript, cancels and owns the deadline timers.
// Created and destroyed on the main thread (always held by a shared_ptr); blocks queued on its
// queues hold it until they have run (postHolding), the socket's notifications hold it weakly,
// and both hand their reference back to the main thread. Its destruction waits for neither
// queue: the socket goes with the send queue, on its thread.

#include "Audio/DovanPCM16AudioConverter.h"
#include "Support/Clock.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "Voice/DovanTranscriptionProvider.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>

class QWebSocket;

namespace mirelo {

class AssemblyAIStreamingTranscriptionSession final
    : public DovanStreamingTranscriptionSession,
      public std::enable_shared_from_this<AssemblyAIStreamingTranscriptionSession> {
public:
    using TextCallback = DovanTranscriptionProvider::TextCallback;
    using ErrorCallback = DovanTranscriptionProvider::ErrorCallback;

    struct TurnMessage {
        QString type;
        std::optional<QString> transcript;
        std::optional<int> turnOrder;
        std::optional<bool> endOfTurn;
        std::optional<bool> turnIsFormatted;
    };
    struct ErrorMessage {
        QString type;
        std::optional<QString> error;
        std::optional<QString> message;
    };
    struct StoredTurnTranscript {
        QString transcriptText;
        bool isFormatted = false;
    };

    static std::shared_ptr<AssemblyAIStreamingTranscriptionSession>
    create(QString webSocketBaseAddress, std::optional<QString> temporaryToken, QStringList keyterms,
           TextCallback onTranscriptUpdate, TextCallback onFinalTranscriptReady, ErrorCallback onError);
    ~AssemblyAIStreamingTranscriptionSession() override;

    // The socket address for `baseAddress` (scheme, host and path) with the query items.
    // Throws AssemblyAIStreamingTranscriptionProviderError.
    static QUrl makeWebSocketURL(const QString& baseAddress, const std::optional<QString>& temporaryToken,
                                 const QStringList& keyterms);

    // Decoders with exact keys and types; nothing when the bytes do not decode.
    static std::optional<QString> decodeMessageType(const QByteArray& json);
    static std::optional<TurnMessage> decodeTurnMessage(const QByteArray& json);
    static std::optional<ErrorMessage> decodeErrorMessage(const QByteArray& json);

    // Opens the socket and returns once the service has said "begin" (or "termination");
    // throws the failure that came first otherwise. Cancelling the wait aborts the socket.
    Task<void> open();

    double finalTranscriptFallbackDelaySeconds() const override { return 2.8; }
    void appendAudioBuffer(const AudioPCMBuffer& buffer) override;
    void requestFinalTranscript() override;
    void cancel() override;

    static constexpr double explicitFinalTranscriptDeadlineSeconds = 1.4;
    // The socket's request time-out: open() fails with "The request timed out." when the
    // service has neither said "begin" nor failed by then (a handshake that never ends included).
    static constexpr double socketRequestTimeoutSeconds = 60;

private:
    struct Token {};

public:
    AssemblyAIStreamingTranscriptionSession(Token, QString webSocketBaseAddress,
                                            std::optional<QString> temporaryToken, QStringList keyterms,
                                            TextCallback onTranscriptUpdate,
                                            TextCallback onFinalTranscriptReady, ErrorCallback onError);

private:
    using Weak = std::weak_ptr<AssemblyAIStreamingTranscriptionSession>;

    // Runs `block` on the state queue holding the session (postHolding).
    void onStateQueue(std::function<void(AssemblyAIStreamingTranscriptionSession&)> block);
    // Runs `block` on the send queue holding the session, like onStateQueue().
    void onSendQueue(std::function<void(AssemblyAIStreamingTranscriptionSession&)> block);
    static void releaseOnMainThread(std::shared_ptr<AssemblyAIStreamingTranscriptionSession> session);

    // Send queue.
    void connectSocket(const QUrl& url);
    void sendAudioData(const QByteArray& data);
    void sendTextMessage(const QString& text);
    void reportSendFailure();
    void handleReceiveFailure(std::exception_ptr error);
    void handleIncomingMessageText(const QByteArray& text);

    void sendJSONMessage(const QString& type);
    void handleSocketError(std::exception_ptr error);
    void handleTurnMessage(const TurnMessage& message);

    // State queue.
    void resolveReadyContinuation(std::exception_ptr error);
    void storeReadyContinuation(Resolver<void> resolver);
    void applyTurnMessage(const TurnMessage& message, const QString& trimmedTranscript);
    void storeTurnTranscript(const QString& text, qint64 turnOrder, bool isFormatted);
    QString composeFullTranscript() const;
    QString bestAvailableTranscript() const;
    void deliverFinalTranscript(const QString& text);
    void deliverFinalTranscriptIfAwaiting();
    void cancelExplicitFinalTranscriptDeadline();
    void handleFailure(std::exception_ptr error);

    const QString m_webSocketBaseAddress;
    const std::optional<QString> m_temporaryToken;
    const QStringList m_keyterms;
    const TextCallback m_onTranscriptUpdate;
    const TextCallback m_onFinalTranscriptReady;
    const ErrorCallback m_onError;
    Executor m_stateQueue{QStringLiteral("com.orveldovan.assemblyai.state")};
    Executor m_sendQueue{QStringLiteral("com.orveldovan.assemblyai.send")};
    DovanPCM16AudioConverter m_audioPCM16Converter;

    // Send queue.
    QWebSocket* m_webSocket = nullptr;
    bool m_hasStoppedReceiving = false;

    // Main thread.
    TimerHandle m_deadlineTimer;
    // Set by cancel() on the main thread, read on the state queue before every callback.
    std::atomic<bool> m_isCancelled = false;

    // State queue.
    std::optional<Resolver<void>> m_readyContinuation;
    bool m_hasResolvedReadyContinuation = false;
    std::exception_ptr m_readyError;
    bool m_hasDeliveredFinalTranscript = false;
    bool m_isAwaitingExplicitFinalTranscript = false;
    QString m_latestTranscriptText;
    std::optional<qint64> m_activeTurnOrder;
    QString m_activeTurnTranscriptText;
    QMap<qint64, StoredTurnTranscript> m_storedTurnTranscriptsByOrder;
    // Whether the deadline may still deliver.
    bool m_isDeadlineArmed = false;
};

} // namespace mirelo
