/*
 * Queues analytics events in memory and posts them in batches to the ingestion host's batch path,
 * with at most one request in flight. capture() adds to the queue and sends once flushAt events
 * wait, and a repeating timer sends the rest, stopping itself when nothing is pending. A failed
 * batch that may succeed later goes back to the queue's front and waits out a back-off delay;
 * other failures drop it. flushBeforeQuit() sends batch after batch until the queue empties, a
 * batch fails or its deadline passes.
 */
#include "Clients/BatchingAnalyticsClient.h"

#include "Support/BackendRequest.h"
#include "Support/Log.h"
#include "Support/NetworkRequest.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QUuid>
#include <cmath>
#include <utility>

namespace mirelo {

namespace {
// The longest time without a byte moving before a batch counts as failed.
constexpr double kRequestTimeoutSeconds = 30;
} // namespace

BatchingAnalyticsClient::BatchingAnalyticsClient(HttpClient& network, QString distinctId, Options options)
    : m_network(network)
    , m_distinctId(std::move(distinctId))
    , m_options(options) {}

BatchingAnalyticsClient::BatchingAnalyticsClient(HttpClient& network, QString distinctId)
    : BatchingAnalyticsClient(network, std::move(distinctId), Options{}) {}

BatchingAnalyticsClient::~BatchingAnalyticsClient() {
    // Disconnecting first keeps the abort from reaching handleReply() on an object being
    // destroyed.
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void BatchingAnalyticsClient::setup(const AnalyticsConfiguration& configuration) {
    m_projectKey = configuration.projectKey;
    const auto host = configuration.host.trimmed();
    if (host.isEmpty()) {
        m_batchURL = QUrl();
        return;
    }
    QUrl base(host.contains(QLatin1String("://")) ? host : QStringLiteral("https://") + host);
    if (!base.isValid() || base.host().isEmpty()) {
        logLine(
            QStringLiteral("⚠️ Analytics: the ingestion host is not a usable URL; events are dropped"));
        m_batchURL = QUrl();
        return;
    }
    auto path = base.path();
    if (!path.endsWith(u'/')) {
        path += u'/';
    }
    base.setPath(path + QStringLiteral("batch/"));
    m_batchURL = base;
}

void BatchingAnalyticsClient::capture(const QString& event, const AnalyticsProperties& properties) {
    if (!m_batchURL.isValid()) {
        return;
    }
    QJsonObject jsonProperties;
    jsonProperties.insert(QStringLiteral("distinct_id"), m_distinctId);
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        jsonProperties.insert(it.key(), QJsonValue::fromVariant(it.value()));
    }
    QJsonObject entry;
    // Made once, here: a batch sent again after a time-out or a dropped connection carries the
    // same ids, so the service drops what it had already stored.
    entry.insert(QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    entry.insert(QStringLiteral("event"), event);
    entry.insert(QStringLiteral("properties"), jsonProperties);
    entry.insert(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    m_queue.append(entry);
    enforceQueueCap();

    // Sending here does nothing while a batch is in flight or a retry is pending; the event then
    // waits for a later flush.
    if (m_queue.size() >= m_options.flushAt) {
        flush();
    }
    ensureFlushTimer();
}

void BatchingAnalyticsClient::enforceQueueCap() {
    // The cap counts in-flight events too, but only queued ones are dropped, oldest first. With a
    // cap of 100, 20 in flight and 85 queued, the 5 oldest queued go.
    const auto excess = m_queue.size() + m_inFlight.size() - m_options.maxQueuedEvents;
    if (excess > 0) {
        m_queue.remove(0, std::min<qsizetype>(excess, m_queue.size()));
    }
}

void BatchingAnalyticsClient::ensureFlushTimer() {
    if (m_flushTimer.isActive()) {
        return;
    }
    m_flushTimer = Clock::current().scheduleRepeating(m_options.flushIntervalSeconds, [this] {
        // With nothing left to send the timer stops, and the next capture() starts it again.
        if (m_queue.isEmpty() && m_inFlight.isEmpty()) {
            m_flushTimer.cancel();
            return;
        }
        flush();
    });
}

void BatchingAnalyticsClient::flush() {
    // Only one batch goes at a time, and never during a back-off wait, so retried events keep
    // their order.
    if (!m_batchURL.isValid() || m_queue.isEmpty() || !m_inFlight.isEmpty() || m_retryTimer.isActive()) {
        return;
    }
    const auto count = std::min<qsizetype>(m_queue.size(), m_options.maxBatchSize);
    m_inFlight = m_queue.mid(0, count);
    m_queue.remove(0, count);

    QJsonArray batch;
    for (const auto& entry : m_inFlight) {
        batch.append(entry);
    }
    QJsonObject body;
    body.insert(QStringLiteral("api_key"), m_projectKey);
    body.insert(QStringLiteral("batch"), batch);

    QNetworkRequest request(m_batchURL);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    m_reply = sendRequest(m_network, request, "POST", QJsonDocument(body).toJson(QJsonDocument::Compact),
                          kMaxWholeBodyBytes, this);
    QNetworkReply* reply = m_reply;
    m_deadline = std::make_unique<ReplyDeadline>(reply, RequestTimeouts{kRequestTimeoutSeconds});
    connect(reply, &QNetworkReply::finished, this, [this, reply] { handleReply(reply); });
}

void BatchingAnalyticsClient::handleReply(QNetworkReply* reply) {
    reply->deleteLater();
    const bool timedOut = m_deadline && m_deadline->hasExpired();
    m_deadline.reset();
    const auto statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A missing HTTP status, as after a transport error, abort or time-out, reads as 0.
    const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    auto batch = std::move(m_inFlight);
    m_inFlight.clear();

    if (status >= 200 && status <= 299) {
        m_consecutiveFailures = 0;
        m_reportedFailure = false;
        emit batchFinished(true);
        if (m_queue.size() >= m_options.flushAt) {
            flush();
        }
        return;
    }

    // Statuses 0, 408, 429 and 5xx may succeed later; any other, such as 400, drops the batch.
    const bool retryable = status == 0 || status == 408 || status == 429 || status >= 500;
    if (!m_reportedFailure) {
        m_reportedFailure = true;
        logLine(
            status == 0
                ? QStringLiteral("⚠️ Analytics: sending events failed (%1); will retry")
                      .arg(timedOut ? requestTimedOutError().localizedDescription() : reply->errorString())
                : QStringLiteral("⚠️ Analytics: the ingestion host answered %1%2")
                      .arg(status)
                      .arg(retryable ? QStringLiteral("; will retry") : QStringLiteral("; batch dropped")));
    }
    emit batchFinished(false);
    if (!retryable) {
        return;
    }
    // The failed batch goes back in front, keeping event order, and the cap then applies to the
    // queue alone.
    m_queue = batch + m_queue;
    enforceQueueCap();
    ++m_consecutiveFailures;
    // The delay doubles with each failure in a row (1, 2, 4, 8 s) up to maxBackoffSeconds. A
    // numeric Retry-After of zero or more replaces it, also capped; the HTTP-date form does not
    // parse and is ignored.
    double delay = std::min(m_options.maxBackoffSeconds, std::pow(2.0, m_consecutiveFailures - 1));
    bool ok = false;
    const double retryAfter = QString::fromLatin1(reply->rawHeader("Retry-After")).trimmed().toDouble(&ok);
    if (ok && retryAfter >= 0) {
        delay = std::min(m_options.maxBackoffSeconds, retryAfter);
    }
    scheduleRetry(delay);
}

void BatchingAnalyticsClient::scheduleRetry(double seconds) {
    m_retryTimer = Clock::current().schedule(seconds, [this] {
        // flush() refuses to send while m_retryTimer is active, so the timer is cancelled before
        // calling it.
        m_retryTimer.cancel();
        flush();
    });
}

Task<void> BatchingAnalyticsClient::flushBeforeQuit(double seconds) {
    m_retryTimer.cancel();
    if (!m_batchURL.isValid() || (m_queue.isEmpty() && m_inFlight.isEmpty())) {
        co_return;
    }
    std::function<void(Resolver<void>)> start = [this, seconds](Resolver<void> resolver) {
        // Resolves any earlier quit flush still waiting and drops its deadline and connection
        // before this one takes over.
        finishQuitFlush();
        m_quitFlush = resolver;
        m_quitDeadline = Clock::current().schedule(seconds, [this] { finishQuitFlush(); });
        m_quitBatches = connect(this, &BatchingAnalyticsClient::batchFinished, this, [this](bool delivered) {
            m_retryTimer.cancel();
            // A failed batch ends the wait even when it is requeued for retry; a delivered one is
            // followed by the next until the queue is empty.
            if (!delivered || m_queue.isEmpty()) {
                finishQuitFlush();
            } else {
                flush();
            }
        });
        if (m_inFlight.isEmpty()) {
            flush();
        }
    };
    // The QPointer keeps a cancellation that arrives after the client is gone from touching it.
    std::function<void()> cancelled = [client = QPointer(this)] {
        if (client) {
            client->finishQuitFlush();
        }
    };
    auto sent = awaitCallback<void>(std::move(start), std::move(cancelled));
    co_await sent;
}

void BatchingAnalyticsClient::finishQuitFlush() {
    m_quitDeadline.cancel();
    disconnect(m_quitBatches);
    // Only the first call after start resolves the waiter; later calls find nothing waiting.
    if (auto waiting = std::exchange(m_quitFlush, std::nullopt)) {
        waiting->resolve();
    }
}

} // namespace mirelo
