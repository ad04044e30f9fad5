#pragma once

// A loopback stand-in for the streaming speech service: a plain ws:// server at "/v3/ws"
// that checks the query, says "Begin", sends whatever the test scripts (turns,
// "Termination", "Error", closes and drops) and records every frame it receives.
// Lives on the thread that created it; serves one connection at a time.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QUrlQuery>
#include <QWebSocketServer>

class QWebSocket;

namespace mirelo::testing {

class FakeStreamingSpeechServer : public QObject {
    Q_OBJECT
public:
    struct Frame {
        bool isBinary = false;
        QByteArray data;
    };

    explicit FakeStreamingSpeechServer(QObject* parent = nullptr);
    ~FakeStreamingSpeechServer() override;

    bool listen(quint16 port = 0);
    // "ws://127.0.0.1:<port>/v3/ws".
    QString baseAddress() const;

    // Say "Begin" as soon as a client connects (the default).
    void setAnswersBegin(bool answers) { m_answersBegin = answers; }
    // Answer {"type":"Terminate"} with "Termination" and a normal close.
    void setAnswersTerminate(bool answers) { m_answersTerminate = answers; }
    // Turns sent, one per binary frame received, until the list is used up.
    void setTurnsForAudio(QList<QByteArray> turns) { m_turnsForAudio = std::move(turns); }
    // Turns sent in answer to every {"type":"ForceEndpoint"}.
    void setTurnsForForceEndpoint(QList<QByteArray> turns) { m_turnsForForceEndpoint = std::move(turns); }

    bool isConnected() const { return m_client != nullptr; }
    void sendText(const QByteArray& json);
    void sendBegin();
    // A "Turn"; a negative order leaves "turn_order" out.
    void sendTurn(int order, const QString& transcript, bool endOfTurn, bool formatted);
    void sendTermination();
    void close(int code);
    void drop();

    // The encoded query of the last connection, and what was wrong with it (empty when fine).
    QString query() const { return m_query; }
    QString queryProblem() const { return m_queryProblem; }
    int connectionCount() const { return m_connectionCount; }
    const QList<Frame>& frames() const { return m_frames; }
    QList<QByteArray> textFrames() const;
    qint64 binaryByteCount() const;
    int binaryFrameCount() const;
    // The close code the client sent, or -1 while none.
    int clientCloseCode() const { return m_clientCloseCode; }

signals:
    void frameReceived();

private:
    void handleConnection();
    void handleFrame(const Frame& frame);

    QTcpServer m_listener;
    QWebSocketServer m_server;
    QWebSocket* m_client = nullptr;
    bool m_answersBegin = true;
    bool m_answersTerminate = false;
    QList<QByteArray> m_turnsForAudio;
    QList<QByteArray> m_turnsForForceEndpoint;
    QString m_query;
    QString m_queryProblem;
    int m_connectionCount = 0;
    QList<Frame> m_frames;
    int m_clientCloseCode = -1;
};

} // namespace mirelo::testing
