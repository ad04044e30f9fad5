/*
 * Serves one WebSocket client at a time on loopback. A QTcpServer takes each raw connection,
 * switches on low delay and passes it to QWebSocketServer for the upgrade. handleConnection() then
 * checks the request URL and makes the socket the current client, deleting any earlier one. Each
 * frame from that client goes through handleFrame(), which records it and answers from the
 * scripted lists. The send, close and drop calls act only on the current client and do nothing
 * when there is none.
 */
#include "FakeStreamingSpeechServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QWebSocket>

namespace mirelo::testing {

FakeStreamingSpeechServer::FakeStreamingSpeechServer(QObject* parent)
    : QObject(parent)
    , m_server(QStringLiteral("FakeStreamingSpeechServer"), QWebSocketServer::NonSecureMode) {
    // newConnection fires only after the upgrade of a socket passed in by the listener below has
    // completed.
    connect(&m_server, &QWebSocketServer::newConnection, this, &FakeStreamingSpeechServer::handleConnection);
    // Messages leave when they are sent, as from the real service: the connections are taken
    // here, Nagle switched off, and handed to the WebSocket server for the upgrade.
    connect(&m_listener, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = m_listener.nextPendingConnection()) {
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            m_server.handleConnection(socket);
        }
    });
}

FakeStreamingSpeechServer::~FakeStreamingSpeechServer() {
    delete m_client;
}

// Port 0 lets the system pick a free port. baseAddress() reads back the port actually bound.
bool FakeStreamingSpeechServer::listen(quint16 port) {
    return m_listener.listen(QHostAddress::LocalHost, port);
}

QString FakeStreamingSpeechServer::baseAddress() const {
    return QStringLiteral("ws://127.0.0.1:%1/v3/ws").arg(m_listener.serverPort());
}

void FakeStreamingSpeechServer::handleConnection() {
    QWebSocket* socket = m_server.nextPendingConnection();
    if (socket == nullptr) {
        return;
    }
    // A new connection replaces the previous client, which is deleted here.
    delete m_client;
    m_client = socket;
    ++m_connectionCount;
    const QUrl url = socket->requestUrl();
    m_query = url.query(QUrl::FullyEncoded);
    const QUrlQuery query(url);
    // Each value must match exactly. sample_rate=8000 gives "sample_rate is 8000", and a missing
    // item gives the name followed by " is " and an empty value.
    const QList<QPair<QString, QString>> fixed{{QStringLiteral("sample_rate"), QStringLiteral("16000")},
                                               {QStringLiteral("encoding"), QStringLiteral("pcm_s16le")},
                                               {QStringLiteral("format_turns"), QStringLiteral("true")},
                                               {QStringLiteral("speech_model"), QStringLiteral("u3-rt-pro")}};
    // Later checks overwrite earlier ones, so only the last problem is kept. A wrong path with no
    // token reports "no token".
    m_queryProblem.clear();
    if (url.path() != QLatin1String("/v3/ws")) {
        m_queryProblem = QStringLiteral("path ") + url.path();
    }
    for (const auto& [name, value] : fixed) {
        if (query.queryItemValue(name) != value) {
            m_queryProblem = name + QStringLiteral(" is ") + query.queryItemValue(name);
        }
    }
    if (!query.hasQueryItem(QStringLiteral("token"))) {
        m_queryProblem = QStringLiteral("no token");
    }
    // Reset after the old client is deleted, so this connection starts at -1 whatever the old
    // socket reported.
    m_clientCloseCode = -1;
    // The handlers are connected before a possible rejecting close, so frames and the disconnect
    // of a rejected client are still tracked.
    connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        handleFrame({false, text.toUtf8()});
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
        handleFrame({true, data});
    });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        // A replaced socket that disconnects later does not overwrite the current client's close
        // code.
        if (socket == m_client) {
            m_clientCloseCode = socket->closeCode();
        }
    });
    // A rejected socket still counts in connectionCount and stays the current client, and it gets
    // no "Begin".
    if (!m_queryProblem.isEmpty()) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, m_queryProblem);
        return;
    }
    if (m_answersBegin) {
        sendBegin();
    }
}

void FakeStreamingSpeechServer::handleFrame(const Frame& frame) {
    m_frames.append(frame);
    // Each binary frame uses up one scripted turn, and once the list is empty audio gets no reply.
    if (frame.isBinary && !m_turnsForAudio.isEmpty()) {
        sendText(m_turnsForAudio.takeFirst());
    }
    const QString type =
        frame.isBinary
            ? QString()
            : QJsonDocument::fromJson(frame.data).object().value(QStringLiteral("type")).toString();
    // The ForceEndpoint list is not consumed, so every ForceEndpoint gets the same turns again.
    // Binary frames and text that does not parse yield an empty type and match nothing.
    if (type == QLatin1String("ForceEndpoint")) {
        for (const QByteArray& turn : m_turnsForForceEndpoint) {
            sendText(turn);
        }
    }
    if (type == QLatin1String("Terminate") && m_answersTerminate) {
        sendTermination();
        close(QWebSocketProtocol::CloseCodeNormal);
    }
    // Emitted after any replies are queued, so a test waiting on this signal already has them.
    emit frameReceived();
}

void FakeStreamingSpeechServer::sendText(const QByteArray& json) {
    if (m_client != nullptr) {
        m_client->sendTextMessage(QString::fromUtf8(json));
        // flush() writes the message now instead of on a later turn of the event loop.
        m_client->flush();
    }
}

void FakeStreamingSpeechServer::sendBegin() {
    sendText(R"({"type":"Begin","id":"fake-session","expires_at":4102444800})");
}

void FakeStreamingSpeechServer::sendTurn(int order, const QString& transcript, bool endOfTurn,
                                         bool formatted) {
    QJsonObject turn{{QStringLiteral("type"), QStringLiteral("Turn")},
                     {QStringLiteral("transcript"), transcript},
                     {QStringLiteral("end_of_turn"), endOfTurn},
                     {QStringLiteral("turn_is_formatted"), formatted}};
    // sendTurn(-1, "hi", true, false) sends type, transcript, end_of_turn and turn_is_formatted
    // with no turn_order.
    if (order >= 0) {
        turn.insert(QStringLiteral("turn_order"), order);
    }
    sendText(QJsonDocument(turn).toJson(QJsonDocument::Compact));
}

void FakeStreamingSpeechServer::sendTermination() {
    sendText(R"({"type":"Termination","audio_duration_seconds":1,"session_duration_seconds":1})");
}

void FakeStreamingSpeechServer::close(int code) {
    if (m_client != nullptr) {
        m_client->close(static_cast<QWebSocketProtocol::CloseCode>(code));
    }
}

void FakeStreamingSpeechServer::drop() {
    if (m_client != nullptr) {
        // Unlike close(), this sends no close frame and discards pending frames, so the client
        // sees a broken connection.
        m_client->abort();
    }
}

QList<QByteArray> FakeStreamingSpeechServer::textFrames() const {
    QList<QByteArray> texts;
    for (const Frame& frame : m_frames) {
        if (!frame.isBinary) {
            texts << frame.data;
        }
    }
    return texts;
}

// Sums only the payload sizes of binary frames: frames of 3200 and 1600 bytes give 4800.
qint64 FakeStreamingSpeechServer::binaryByteCount() const {
    qint64 total = 0;
    for (const Frame& frame : m_frames) {
        total += frame.isBinary ? frame.data.size() : 0;
    }
    return total;
}

int FakeStreamingSpeechServer::binaryFrameCount() const {
    int count = 0;
    for (const Frame& frame : m_frames) {
        count += frame.isBinary ? 1 : 0;
    }
    return count;
}

} // namespace mirelo::testing
