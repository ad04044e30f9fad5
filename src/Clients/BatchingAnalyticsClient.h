#pragma once

// The analytics client: events are queued in memory and posted as JSON batches to
// <host>/batch/ with the project key in the body; each event carries a uuid made when it was
// captured, by which the service drops a copy of an event sent again. A batch goes when 20
// events are queued, every few seconds otherwise, and at quit. Network failures, 5xx, 408
// and 429 are retried with exponential back-off (Retry-After honoured); other refusals drop
// the batch. The queue is capped, dropping the oldest events, so a dead host cannot grow
// memory. With no host configured every event is dropped. Nothing logged carries the key.
// Lives on the main thread.

#include "Platform/AnalyticsClient.h"
#include "Support/Clock.h"
#include "Support/NetworkRequest.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <memory>
#include <optional>

class QNetworkReply;

namespace mirelo {

class HttpClient;

class BatchingAnalyticsClient final : public QObject, public AnalyticsClient {
    Q_OBJECT
public:
    struct Options {
        int flushAt = 20;
        double flushIntervalSeconds = 5;
        int maxQueuedEvents = 1000;
        int maxBatchSize = 100;
        double maxBackoffSeconds = 60;
    };

    // `distinctId` identifies this installation anonymously.
    BatchingAnalyticsClient(HttpClient& network, QString distinctId, Options options);
    BatchingAnalyticsClient(HttpClient& network, QString distinctId);
    ~BatchingAnalyticsClient() override;

    void setup(const AnalyticsConfiguration& configuration) override;
    void capture(const QString& event, const AnalyticsProperties& properties = {}) override;

    // Sends one batch now unless one is in flight or a retry is waiting.
    void flush();
    // At quit: sends what is queued, batch after batch, at once (a retry's wait is skipped).
    // The task ends when the queue is empty, when a batch fails or after `seconds` on the
    // clock, whichever comes first, without an error; with AbandonedOperationError only when
    // the client is destroyed first. A new one ends the one before.
    Task<void> flushBeforeQuit(double seconds);

    int queuedEventCount() const { return static_cast<int>(m_queue.size()); }
    bool isSending() const { return !m_inFlight.isEmpty(); }

signals:
    // A batch was answered (for tests and the quit flush).
    void batchFinished(bool delivered);

private:
    void ensureFlushTimer();
    void handleReply(QNetworkReply* reply);
    void scheduleRetry(double seconds);
    void enforceQueueCap();
    // Ends the quit flush under way, if any.
    void finishQuitFlush();

    HttpClient& m_network;
    QString m_distinctId;
    Options m_options;
    QUrl m_batchURL;
    QString m_projectKey;
    QList<QJsonObject> m_queue;
    QList<QJsonObject> m_inFlight;
    QPointer<QNetworkReply> m_reply;
    std::unique_ptr<ReplyDeadline> m_deadline;
    TimerHandle m_flushTimer;
    TimerHandle m_retryTimer;
    // The quit flush: its deadline and its wait for each batch's answer.
    TimerHandle m_quitDeadline;
    QMetaObject::Connection m_quitBatches;
    std::optional<Resolver<void>> m_quitFlush;
    int m_consecutiveFailures = 0;
    bool m_reportedFailure = false;
};

} // namespace mirelo
