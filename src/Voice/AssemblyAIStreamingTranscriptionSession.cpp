/*
 * Runs one streaming recognition over a WebSocket, split across two serial queues: the send queue
 * owns the socket, connects it, sends audio and JSON control messages and receives frames, while
 * the state queue keeps the turn transcripts, the final-transcript flags and the readiness
 * continuation. Blocks posted to either queue hold the session until they run. Incoming messages
 * are decoded by type: begin resolves open(), turn messages update per-turn transcripts and the
 * reported text, and termination and errors settle or fail the session. requestFinalTranscript()
 * sends ForceEndpoint and arms a deadline; the first finished turn, termination, deadline or
 * failure with text delivers the final transcript once, and Terminate follows.
 */
#include "Voice/AssemblyAIStreamingTranscriptionSession.h"

#include "Support/BackendRequest.h"
#include "Support/BoundedText.h"
#include "Support/Log.h"
#include "Support/NetworkRequest.h"
#include "Support/PlatformError.h"
#include "Support/ProxyEnvironment.h"
#include "Voice/AssemblyAIStreamingTranscriptionProvider.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QWebSocket>
#include <cmath>

namespace mirelo {

namespace {

using Session = AssemblyAIStreamingTranscriptionSession;

// Example: the bytes of "a b&c" become "a%20b%26c"; every byte outside the set, including each
// byte of a multi-byte UTF-8 character, is written as % and two upper-case hex digits.
QByteArray percentEncodeQueryComponent(const QByteArray& utf8) {
    // What a URL query may carry unencoded, less the item separators "&" and "=".
    static const QByteArray allowedPunctuation("-._~!$'()*+,;:@/?");
    QByteArray out;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        const bool alphanumeric =
            (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
        if (alphanumeric || allowedPunctuation.contains(c)) {
            out += c;
        } else {
            out += '%';
            // rightJustified pads values below 16, so byte 0x0A becomes "%0A" rather than "%A".
            out += QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        }
    }
    return out;
}

// Gives nothing when every keyterm is empty after trimming, so the query then carries no
// keyterms_prompt item at all.
std::optional<QByteArray> keytermsJSON(const QStringList& keyterms) {
    QJsonArray array;
    for (const QString& keyterm : keyterms) {
        const QString trimmed = keyterm.trimmed();
        if (!trimmed.isEmpty()) {
            array.append(trimmed);
        }
    }
    if (array.isEmpty()) {
        return std::nullopt;
    }
    // "/" can only occur inside the strings here, where the service's JSON wants it escaped.
    return QJsonDocument(array).toJson(QJsonDocument::Compact).replace("/", "\\/");
}

// Every message the service sends must be a JSON object with a string "type"; anything else counts
// as undecodable and fails the session.
std::optional<QJsonObject> decodeObjectWithType(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    QJsonObject object = document.object();
    if (!object.value(QStringLiteral("type")).isString()) {
        return std::nullopt;
    }
    return object;
}

// An optional key: absent or null gives nothing; a value of another type fails the message.
template <typename T> bool decodeOptional(const QJsonObject& object, const char* key, std::optional<T>& out) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        return true;
    }
    if constexpr (std::is_same_v<T, QString>) {
        if (!value.isString()) {
            return false;
        }
        out = value.toString();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.isBool()) {
            return false;
        }
        out = value.toBool();
    } else {
        if (!value.isDouble()) {
            return false;
        }
        // Whole numbers of the int range only; the range is checked before the cast.
        const double number = value.toDouble();
        // Example: 3.0 passes as 3, while 2.5 fails the whole-number check and 3e10 fails the
        // range check.
        if (!(number >= INT_MIN && number <= INT_MAX) || number != std::trunc(number)) {
            return false;
        }
        out = static_cast<int>(number);
    }
    return true;
}

std::exception_ptr messageDecodingError() {
    return std::make_exception_ptr(
        decodingError(QStringLiteral("The data couldn’t be read because it isn’t in the correct format.")));
}

// Closes without a word when it goes (the session's end is never a clean close).
class AbortingWebSocket final : public QWebSocket {
public:
    explicit AbortingWebSocket(QObject* parent)
        : QWebSocket(QString(), QWebSocketProtocol::VersionLatest, parent) {
        // The service's messages are small JSON; a larger one closes the socket (a failure)
        // instead of being gathered.
        setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
        setMaxAllowedIncomingFrameSize(kMaxIncomingMessageBytes);
    }
    static constexpr quint64 kMaxIncomingMessageBytes = 1024 * 1024;
    ~AbortingWebSocket() override {
        // All signals are cut first so that the abort below cannot reach the session's handlers
        // while the socket is being destroyed.
        disconnect();
        flush(); // what was sent last leaves before the connection goes
        abort();
    }
};

std::exception_ptr socketNotConnectedError() {
    return std::make_exception_ptr(
        PlatformError(QStringLiteral("QWebSocket"), -1, QStringLiteral("Socket is not connected")));
}

} // namespace

// Sessions exist only behind shared_ptr, since the queues, the timer and the socket handlers all
// reach them through weak_from_this().
std::shared_ptr<Session> Session::create(QString webSocketBaseAddress, std::optional<QString> temporaryToken,
                                         QStringList keyterms, TextCallback onTranscriptUpdate,
                                         TextCallback onFinalTranscriptReady, ErrorCallback onError) {
    return std::make_shared<Session>(Token{}, std::move(webSocketBaseAddress), std::move(temporaryToken),
                                     std::move(keyterms), std::move(onTranscriptUpdate),
                                     std::move(onFinalTranscriptReady), std::move(onError));
}

Session::AssemblyAIStreamingTranscriptionSession(Token, QString webSocketBaseAddress,
                                                 std::optional<QString> temporaryToken, QStringList keyterms,
                                                 TextCallback onTranscriptUpdate,
                                                 TextCallback onFinalTranscriptReady, ErrorCallback onError)
    : m_webSocketBaseAddress(std::move(webSocketBaseAddress))
    , m_temporaryToken(std::move(temporaryToken))
    , m_keyterms(std::move(keyterms))
    , m_onTranscriptUpdate(std::move(onTranscriptUpdate))
    , m_onFinalTranscriptReady(std::move(onFinalTranscriptReady))
    , m_onError(std::move(onError)) {}

Session::~AssemblyAIStreamingTranscriptionSession() {
    // The socket is a child of the send queue's context: it is aborted and deleted on that
    // thread once the queue has ended.
    m_deadlineTimer.cancel();
}

QUrl Session::makeWebSocketURL(const QString& baseAddress, const std::optional<QString>& temporaryToken,
                               const QStringList& keyterms) {
    // StrictMode rejects a base with invalid characters; a base without a scheme or a host, such
    // as a bare path, throws as well.
    const QUrl base(baseAddress, QUrl::StrictMode);
    if (!base.isValid() || base.scheme().isEmpty() || base.host().isEmpty()) {
        throw AssemblyAIStreamingTranscriptionProviderError(
            QStringLiteral("AssemblyAI websocket URL is invalid."));
    }
    // These four items are always sent and come first; the keyterms and then the token follow when
    // present.
    QList<QPair<QByteArray, QByteArray>> items{
        {"sample_rate", "16000"},
        {"encoding", "pcm_s16le"},
        {"format_turns", "true"},
        {"speech_model", "u3-rt-pro"},
    };
    if (const auto json = keytermsJSON(keyterms)) {
        items.append({"keyterms_prompt", *json});
    }
    if (temporaryToken) {
        items.append({"token", temporaryToken->toUtf8()});
    }
    QByteArrayList query;
    for (const auto& [name, value] : items) {
        query << percentEncodeQueryComponent(name) + '=' + percentEncodeQueryComponent(value);
    }
    QUrl url = base;
    // Every name and value is already percent-encoded ASCII, so the Latin-1 conversion loses
    // nothing.
    url.setQuery(QString::fromLatin1(query.join('&')), QUrl::StrictMode);
    if (!url.isValid()) {
        throw AssemblyAIStreamingTranscriptionProviderError(
            QStringLiteral("AssemblyAI websocket URL could not be created."));
    }
    return url;
}

std::optional<QString> Session::decodeMessageType(const QByteArray& json) {
    const auto object = decodeObjectWithType(json);
    if (!object) {
        return std::nullopt;
    }
    return object->value(QStringLiteral("type")).toString();
}

// Any of the four keys present with the wrong type rejects the whole message, which the caller
// then treats as undecodable.
std::optional<Session::TurnMessage> Session::decodeTurnMessage(const QByteArray& json) {
    const auto object = decodeObjectWithType(json);
    if (!object) {
        return std::nullopt;
    }
    TurnMessage message;
    message.type = object->value(QStringLiteral("type")).toString();
    if (!decodeOptional(*object, "transcript", message.transcript) ||
        !decodeOptional(*object, "turn_order", message.turnOrder) ||
        !decodeOptional(*object, "end_of_turn", message.endOfTurn) ||
        !decodeOptional(*object, "turn_is_formatted", message.turnIsFormatted)) {
        return std::nullopt;
    }
    return message;
}

std::optional<Session::ErrorMessage> Session::decodeErrorMessage(const QByteArray& json) {
    const auto object = decodeObjectWithType(json);
    if (!object) {
        return std::nullopt;
    }
    ErrorMessage message;
    message.type = object->value(QStringLiteral("type")).toString();
    if (!decodeOptional(*object, "error", message.error) ||
        !decodeOptional(*object, "message", message.message)) {
        return std::nullopt;
    }
    return message;
}

// Handing the last reference to the main thread makes the destructor run there, never on the send
// queue's thread where a socket handler was holding it.
void Session::releaseOnMainThread(std::shared_ptr<Session> session) {
    detail::postToMainThread([session = std::move(session)] {});
}

void Session::onStateQueue(std::function<void(Session&)> block) {
    postHolding(m_stateQueue, weak_from_this(), std::move(block));
}

void Session::onSendQueue(std::function<void(Session&)> block) {
    // Held, not watched: what was queued to send (the last Terminate among it) goes out before
    // the session can go, since its queues drop what has not started when they are destroyed.
    postHolding(m_sendQueue, weak_from_this(), std::move(block));
}

Task<void> Session::open() {
    const QUrl url = makeWebSocketURL(m_webSocketBaseAddress, m_temporaryToken, m_keyterms);
    const Weak weak = weak_from_this();
    // The socket is created on the send queue, so it lives on that queue's context thread, where
    // every later socket call happens.
    onSendQueue([url](Session& session) { session.connectSocket(url); });
    // Named first: GCC 12 destroys lambdas written inside a co_await expression twice.
    std::function<void(Resolver<void>)> waitForReadiness = [weak](Resolver<void> resolver) {
        if (auto self = weak.lock()) {
            self->onStateQueue([resolver](Session& session) { session.storeReadyContinuation(resolver); });
        }
    };
    // Passed to awaitCallback as its second function; it only aborts the socket, on the send
    // queue, and does nothing once the session is gone.
    std::function<void()> abortSocket = [weak] {
        if (auto self = weak.lock()) {
            self->onSendQueue([](Session& session) {
                if (session.m_webSocket != nullptr) {
                    session.m_webSocket->abort();
                }
            });
        }
    };
    // The failure is recorded before the abort, so the abort's own error and disconnected signals
    // find m_hasStoppedReceiving set and add nothing.
    std::function<void()> timeOut = [weak] {
        if (auto self = weak.lock()) {
            self->onSendQueue([](Session& session) {
                session.handleReceiveFailure(std::make_exception_ptr(requestTimedOutError()));
                if (session.m_webSocket != nullptr) {
                    session.m_webSocket->abort();
                }
            });
        }
    };
    const Deadline requestTimeout({0, socketRequestTimeoutSeconds}, std::move(timeOut));
    auto readiness = awaitCallback<void>(std::move(waitForReadiness), std::move(abortSocket));
    co_await readiness;
}

void Session::connectSocket(const QUrl& url) {
    QObject* context = m_sendQueue.context();
    m_webSocket = new AbortingWebSocket(context);
    const Weak weak = weak_from_this();
    // Each handler locks the weak pointer, works on the locked session, then passes its reference
    // to the main thread, so no handler destroys the session on the socket's thread.
    const auto withSession = [weak](auto body) {
        if (auto self = weak.lock()) {
            body(*self);
            releaseOnMainThread(std::move(self));
        }
    };
    QObject::connect(m_webSocket, &QWebSocket::textMessageReceived, context,
                     [withSession](const QString& text) {
                         withSession([&](Session& session) {
                             if (!session.m_hasStoppedReceiving) {
                                 session.handleIncomingMessageText(text.toUtf8());
                             }
                         });
                     });
    QObject::connect(m_webSocket, &QWebSocket::binaryMessageReceived, context,
                     [withSession](const QByteArray& data) {
                         withSession([&](Session& session) {
                             QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                             const QString text = decoder(data);
                             // A binary frame is handled like a text message only when it is valid
                             // UTF-8; any other binary frame is dropped.
                             if (!session.m_hasStoppedReceiving && !decoder.hasError()) {
                                 session.handleIncomingMessageText(data);
                             }
                         });
                     });
    QObject::connect(m_webSocket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), context,
                     [withSession](QAbstractSocket::SocketError) {
                         withSession([](Session& session) {
                             session.handleReceiveFailure(std::make_exception_ptr(PlatformError(
                                 QStringLiteral("QWebSocket"), -1, boundedText(session.m_webSocket->errorString()))));
                         });
                     });
    QObject::connect(m_webSocket, &QWebSocket::disconnected, context, [withSession] {
        withSession([](Session& session) {
            // The close code goes into the error both as its code and in its text.
            const int code = session.m_webSocket->closeCode();
            session.handleReceiveFailure(std::make_exception_ptr(
                PlatformError(QStringLiteral("QWebSocket"), code,
                              QStringLiteral("The connection was closed (code %1).").arg(code))));
        });
    });
    // The proxy variables, read as the HTTP client's libcurl reads them, which Qt's socket
    // would not do on its own.
    const auto proxy = proxyFromEnvironment(url);
    // Without a usable proxy the socket is never opened; the failure goes through the receive
    // path, so it also rejects open().
    if (!proxy) {
        handleReceiveFailure(std::make_exception_ptr(PlatformError(
            QStringLiteral("QWebSocket"), -1,
            QStringLiteral("The proxy named in the environment is neither an HTTP nor a SOCKS5 proxy."))));
        return;
    }
    m_webSocket->setProxy(*proxy);
    m_webSocket->open(QNetworkRequest(url));
}

void Session::storeReadyContinuation(Resolver<void> resolver) {
    // Readiness was settled before anyone waited, so the stored outcome is posted to the main
    // thread straight away.
    if (m_hasResolvedReadyContinuation) {
        detail::postToMainThread(
            [resolver, error = m_readyError] { error ? resolver.reject(error) : resolver.resolve(); });
        return;
    }
    m_readyContinuation = resolver;
}

void Session::resolveReadyContinuation(std::exception_ptr error) {
    // Only the first outcome counts; a later begin, termination or error leaves readiness as it
    // was.
    if (m_hasResolvedReadyContinuation) {
        return;
    }
    m_hasResolvedReadyContinuation = true;
    // Kept so that a waiter arriving later gets the same outcome.
    m_readyError = error;
    if (m_readyContinuation) {
        detail::postToMainThread([resolver = *m_readyContinuation, error] {
            error ? resolver.reject(error) : resolver.resolve();
        });
        m_readyContinuation.reset();
    }
}

void Session::appendAudioBuffer(const AudioPCMBuffer& buffer) {
    const auto data = m_audioPCM16Converter.convertToPCM16Data(buffer);
    // Buffers that convert to nothing are dropped here, before any work reaches the send queue.
    if (!data || data->isEmpty()) {
        return;
    }
    onSendQueue([data = *data](Session& session) { session.sendAudioData(data); });
}

void Session::sendJSONMessage(const QString& type) {
    const QByteArray json =
        QJsonDocument(QJsonObject{{QStringLiteral("type"), type}}).toJson(QJsonDocument::Compact);
    // The JSON is built on the caller's thread; only the sending runs on the send queue, after
    // everything queued before it.
    onSendQueue([text = QString::fromUtf8(json)](Session& session) { session.sendTextMessage(text); });
}

void Session::sendAudioData(const QByteArray& data) {
    if (m_webSocket == nullptr) {
        return;
    }
    // A socket that is not connected, or a short write, counts as a failure and is reported as not
    // connected.
    if (m_webSocket->state() != QAbstractSocket::ConnectedState ||
        m_webSocket->sendBinaryMessage(data) != data.size()) {
        reportSendFailure();
    }
}

void Session::sendTextMessage(const QString& text) {
    if (m_webSocket == nullptr) {
        return;
    }
    if (m_webSocket->state() != QAbstractSocket::ConnectedState || m_webSocket->sendTextMessage(text) <= 0) {
        reportSendFailure();
    }
}

void Session::reportSendFailure() {
    handleSocketError(socketNotConnectedError());
}

void Session::handleReceiveFailure(std::exception_ptr error) {
    // The first failure ends the receive loop; the socket reports a close in several ways.
    if (m_hasStoppedReceiving) {
        return;
    }
    m_hasStoppedReceiving = true;
    handleSocketError(std::move(error));
}

void Session::handleIncomingMessageText(const QByteArray& text) {
    const auto type = decodeMessageType(text);
    if (!type) {
        handleSocketError(messageDecodingError());
        return;
    }
    // Types are compared in lower case; a decodable message of any other type is ignored.
    const QString kind = type->toLower();
    if (kind == QLatin1String("begin")) {
        onStateQueue([](Session& session) { session.resolveReadyContinuation(nullptr); });
    } else if (kind == QLatin1String("turn")) {
        const auto message = decodeTurnMessage(text);
        if (!message) {
            handleSocketError(messageDecodingError());
            return;
        }
        handleTurnMessage(*message);
    } else if (kind == QLatin1String("termination")) {
        onStateQueue([](Session& session) {
            session.resolveReadyContinuation(nullptr);
            session.deliverFinalTranscriptIfAwaiting();
        });
    } else if (kind == QLatin1String("error")) {
        const auto message = decodeErrorMessage(text);
        if (!message) {
            handleSocketError(messageDecodingError());
            return;
        }
        // The description prefers "error", then "message", then a fixed text.
        const QString description = boundedText(message->error.value_or(
            message->message.value_or(QStringLiteral("AssemblyAI returned an error."))));
        handleSocketError(
            std::make_exception_ptr(AssemblyAIStreamingTranscriptionProviderError(description)));
    }
}

void Session::handleTurnMessage(const TurnMessage& message) {
    // Trimmed on the receiving side; an absent transcript becomes empty.
    const QString trimmed = message.transcript.value_or(QString()).trimmed();
    onStateQueue([message, trimmed](Session& session) { session.applyTurnMessage(message, trimmed); });
}

void Session::handleSocketError(std::exception_ptr error) {
    onStateQueue([error](Session& session) {
        // Readiness is failed before handleFailure runs, so an error that arrives during open()
        // rejects open() as well.
        session.resolveReadyContinuation(error);
        session.handleFailure(error);
    });
}

void Session::applyTurnMessage(const TurnMessage& message, const QString& trimmedTranscript) {
    if (m_isCancelled) {
        return;
    }
    // Wider than the orders the service sends, so that the one after the largest still fits.
    qint64 order = 0;
    // The order comes from the message, else from the turn in progress, else is one past the
    // highest stored turn, else 0. Example: stored turns 0 and 1, no active turn and no turn_order
    // give 2.
    if (message.turnOrder) {
        order = *message.turnOrder;
    } else if (m_activeTurnOrder) {
        order = *m_activeTurnOrder;
    } else if (!m_storedTurnTranscriptsByOrder.isEmpty()) {
        order = m_storedTurnTranscriptsByOrder.lastKey() + 1;
    }
    const bool isFinished = message.endOfTurn.value_or(false);
    const bool isFormatted = message.turnIsFormatted.value_or(false);
    // A turn that is neither finished nor formatted only replaces the in-progress text; a finished
    // or formatted one is stored under its order and clears the in-progress turn.
    if (!isFinished && !isFormatted) {
        m_activeTurnOrder = order;
        m_activeTurnTranscriptText = trimmedTranscript;
    } else {
        m_activeTurnOrder.reset();
        m_activeTurnTranscriptText.clear();
        storeTurnTranscript(trimmedTranscript, order, isFormatted);
    }
    m_latestTranscriptText = composeFullTranscript();
    // An empty composition reports no update, so listeners never receive an empty transcript from
    // here.
    if (!m_latestTranscriptText.isEmpty()) {
        m_onTranscriptUpdate(m_latestTranscriptText);
    }
    // Once a final transcript was requested, the first finished or formatted turn delivers it and
    // disarms the deadline.
    if (m_isAwaitingExplicitFinalTranscript && (isFinished || isFormatted)) {
        cancelExplicitFinalTranscriptDeadline();
        deliverFinalTranscript(bestAvailableTranscript());
    }
}

void Session::storeTurnTranscript(const QString& text, qint64 turnOrder, bool isFormatted) {
    if (text.isEmpty()) {
        return;
    }
    const auto existing = m_storedTurnTranscriptsByOrder.constFind(turnOrder);
    // For the same turn a formatted transcript is never replaced by an unformatted one, while an
    // unformatted one may be replaced by either; empty text never overwrites.
    if (existing != m_storedTurnTranscriptsByOrder.cend() && existing->isFormatted && !isFormatted) {
        return;
    }
    m_storedTurnTranscriptsByOrder.insert(turnOrder, StoredTurnTranscript{text, isFormatted});
}

QString Session::composeFullTranscript() const {
    QStringList parts;
    // QMap iterates by key, so turns are joined in turn order whatever order they arrived in.
    for (const StoredTurnTranscript& turn : m_storedTurnTranscriptsByOrder) {
        if (!turn.transcriptText.isEmpty()) {
            parts << turn.transcriptText;
        }
    }
    const QString active = m_activeTurnTranscriptText.trimmed();
    if (!active.isEmpty()) {
        parts << active;
    }
    return parts.join(QLatin1Char(' '));
}

QString Session::bestAvailableTranscript() const {
    const QString composed = composeFullTranscript().trimmed();
    // Falls back to the last reported transcript when nothing composes now.
    return composed.isEmpty() ? m_latestTranscriptText.trimmed() : composed;
}

// The main thread's timer handle supersedes an earlier deadline (replacing it cancels it), and
// the state queue runs the arming, the deadline and the disarming in the order they were
// queued, so one flag there says whether a deadline may still deliver.
void Session::requestFinalTranscript() {
    onStateQueue([](Session& session) {
        if (!session.m_hasDeliveredFinalTranscript) {
            session.m_isAwaitingExplicitFinalTranscript = true;
            session.m_isDeadlineArmed = true;
        }
    });
    // Scheduled on the current Clock, so tests can drive it with a VirtualClock; the weak capture
    // lets the session go before the deadline fires.
    m_deadlineTimer = Clock::current().schedule(explicitFinalTranscriptDeadlineSeconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->onStateQueue([](Session& session) {
                if (session.m_isDeadlineArmed) {
                    session.deliverFinalTranscript(session.bestAvailableTranscript());
                }
            });
        }
    });
    // Sent after the arming block was posted, so a turn message that answers it reaches the state
    // queue after the flags are set.
    sendJSONMessage(QStringLiteral("ForceEndpoint"));
}

void Session::cancelExplicitFinalTranscriptDeadline() {
    m_isDeadlineArmed = false;
}

void Session::deliverFinalTranscript(const QString& text) {
    if (m_hasDeliveredFinalTranscript || m_isCancelled) {
        return;
    }
    m_hasDeliveredFinalTranscript = true;
    // Disarmed here as well, so a deadline block already queued finds nothing to deliver.
    cancelExplicitFinalTranscriptDeadline();
    m_onFinalTranscriptReady(text);
    // Sent only once, after the callback has run, since the flag above stops any repeat delivery.
    sendJSONMessage(QStringLiteral("Terminate"));
}

void Session::deliverFinalTranscriptIfAwaiting() {
    // Termination delivers only when a final transcript was requested and has not yet been given.
    if (m_isAwaitingExplicitFinalTranscript && !m_hasDeliveredFinalTranscript) {
        deliverFinalTranscript(bestAvailableTranscript());
    }
}

void Session::handleFailure(std::exception_ptr error) {
    // A session that was cancelled, or that has delivered its transcript, is over: the close
    // that follows (ours or the service's after Terminate) is its end, and nobody waits for it.
    if (m_isCancelled || m_hasDeliveredFinalTranscript) {
        logLine(QStringLiteral("[AssemblyAI] Session ended: ") + describeError(error));
        return;
    }
    const QString text = bestAvailableTranscript();
    // A failure after the request, with some text, delivers that text instead of an error; with no
    // text, onError receives the failure.
    if (m_isAwaitingExplicitFinalTranscript && !m_hasDeliveredFinalTranscript && !text.isEmpty()) {
        logLine(
            QStringLiteral("[AssemblyAI] ⚠️ WebSocket error during active session, delivering partial "
                           "transcript as fallback: ") +
            describeError(error));
        deliverFinalTranscript(text);
        return;
    }
    logLine(QStringLiteral("[AssemblyAI] ❌ Session failed with error: ") + describeError(error));
    m_onError(error);
}

void Session::cancel() {
    // From here on the session reports nothing, whatever the service still sends.
    m_isCancelled = true;
    // The main-thread timer is cancelled at once, and the deadline is disarmed on the state queue
    // in case its block is already queued there.
    m_deadlineTimer.cancel();
    onStateQueue([](Session& session) { session.cancelExplicitFinalTranscriptDeadline(); });
    sendJSONMessage(QStringLiteral("Terminate"));
    // Queued behind the message above, so that it leaves before the close.
    onSendQueue([](Session& session) {
        if (session.m_webSocket != nullptr) {
            // The close's disconnected signal later reaches handleFailure, which only logs it
            // because m_isCancelled is set.
            session.m_webSocket->close(QWebSocketProtocol::CloseCodeGoingAway);
        }
    });
}

} // namespace mirelo
