/*
 * Sends requests through HttpClient and bounds waits on the program's Clock. A Deadline keeps an
 * idle timer that touch() restarts and an optional timer on the whole exchange, and it calls back
 * once when either fires. ReplyDeadline restarts the idle timer from a reply's progress signals
 * and aborts the reply on expiry.
 */
#include "Support/NetworkRequest.h"

#include "Support/HttpClient.h"

#include <QNetworkReply>

namespace mirelo {

QNetworkReply* sendRequest(HttpClient& network, const QNetworkRequest& request, const QByteArray& verb,
                           const QByteArray& body, qint64 maxBodyBytes, QObject* owner) {
    return network.send(request, verb, body, maxBodyBytes, owner);
}

PlatformError requestTimedOutError() {
    return PlatformError(QStringLiteral("NSURLErrorDomain"), -1001, QStringLiteral("The request timed out."));
}

Deadline::Deadline(RequestTimeouts timeouts, std::function<void()> onExpired)
    : m_timeouts(timeouts)
    , m_onExpired(std::move(onExpired)) {
    if (m_timeouts.wholeSeconds > 0) {
        // With {60, 0} only a 60-second idle timer runs; with {0, 30} only a 30-second whole timer
        // runs.
        m_whole = Clock::current().schedule(m_timeouts.wholeSeconds, [this] { expire(); });
    }
    touch();
}

void Deadline::touch() {
    if (m_expired || m_timeouts.idleSeconds <= 0) {
        return;
    }
    m_idle = Clock::current().schedule(m_timeouts.idleSeconds, [this] { expire(); });
}

void Deadline::cancel() {
    m_idle.cancel();
    m_whole.cancel();
}

void Deadline::expire() {
    // Set first so that touch() no longer re-arms once the deadline has passed.
    m_expired = true;
    cancel();
    // Last: the callback may end the wait at once and with it whatever owns this deadline.
    auto onExpired = std::move(m_onExpired);
    if (onExpired) {
        onExpired();
    }
}

ReplyDeadline::ReplyDeadline(QNetworkReply* reply, RequestTimeouts timeouts)
    : m_reply(reply)
    , m_deadline(timeouts, [reply = m_reply] {
        if (reply) {
            reply->abort();
        }
    }) {
    if (reply == nullptr) {
        return;
    }
    auto touch = [this] {
        m_deadline.touch();
    };
    // The destructor breaks these connections so that touch never reaches a destroyed
    // ReplyDeadline.
    m_connections = {
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, touch),
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, touch),
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, touch),
        QObject::connect(reply, &QNetworkReply::readyRead, reply, touch),
    };
}

ReplyDeadline::~ReplyDeadline() {
    for (const auto& connection : m_connections) {
        QObject::disconnect(connection);
    }
}

} // namespace mirelo
