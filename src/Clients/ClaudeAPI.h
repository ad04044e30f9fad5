#pragma once

// The streaming chat client: sends one question (screenshots with their labels, the
// recent conversation, the system prompt) to the backend proxy's chat path in the
// Messages format and gathers the streamed reply as it arrives. The first client of the
// process warms a connection to the proxy up, kept by the process's HttpClient for the
// question and the memory calls before it.
// Lives on the main thread, its destruction included. A call in flight when the client is
// destroyed ends with an error and touches nothing of the client afterwards.

#include "Support/Task.h"

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <QObject>
#include <memory>
#include <optional>

namespace mirelo {

class HttpClient;

// An image to send: its bytes and the label the model reads after it.
struct ClaudeImage {
    QByteArray data;
    QString label;
};

// One earlier exchange, oldest first.
struct ClaudeHistoryEntry {
    QString userTranscript;
    QString assistantResponse;
};

struct ClaudeReply {
    QString text; // every text delta in arrival order, untrimmed
    double elapsedSeconds = 0;
};

class ClaudeAPI {
public:
    static constexpr int maxTokens = 1024;
    // Idle time between data, and the whole transfer.
    static constexpr double requestTimeoutSeconds = 120;
    static constexpr double resourceTimeoutSeconds = 300;
    static constexpr double warmUpTimeoutSeconds = 10;

    ClaudeAPI(HttpClient& network, const QString& apiURLString, QString model);
    ~ClaudeAPI();
    ClaudeAPI(const ClaudeAPI&) = delete;
    ClaudeAPI& operator=(const ClaudeAPI&) = delete;

    const QUrl& apiURL() const { return m_apiURL; }
    const QString& model() const { return m_model; }
    void setModel(const QString& model) { m_model = model; }
    const std::optional<QString>& authToken() const { return m_authToken; }
    void setAuthToken(const std::optional<QString>& token) { m_authToken = token; }

    // A POST to the chat path with the JSON content type and, when there is a token, the
    // bearer authorization; no body yet.
    QNetworkRequest makeAPIRequest() const;
    // Sends the process's one HEAD request to the proxy's origin; returns at once.
    void warmUpConnection();

    // Streams one reply. Fails on a refused or broken request (PlatformError); cancelling
    // the awaiting task aborts the request at once and ends with CancellationError.
    Task<ClaudeReply> analyzeImageStreaming(QList<ClaudeImage> images, QString systemPrompt,
                                            QList<ClaudeHistoryEntry> conversationHistory,
                                            QString userPrompt);

    // The request body, written in one pass into one buffer: it lies between the release of
    // the shortcut and the request, and carries the screenshots.
    static QByteArray makeRequestBody(const QString& model, const QList<ClaudeImage>& images,
                                      const QString& systemPrompt,
                                      const QList<ClaudeHistoryEntry>& conversationHistory,
                                      const QString& userPrompt);
    // "image/png" for bytes with the PNG signature, "image/jpeg" for anything else.
    static QByteArray imageMediaType(const QByteArray& data);

private:
    QUrl m_apiURL;
    QString m_model;
    std::optional<QString> m_authToken;
    HttpClient& m_session;
    // Holds this client's requests: they end when it goes.
    std::unique_ptr<QObject> m_requests = std::make_unique<QObject>();
};

} // namespace mirelo
