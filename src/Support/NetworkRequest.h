#pragma once

// The one way every client sends an HTTP request and bounds its wait.
//
// - sendRequest() starts a request on the process's HttpClient, which follows redirects only
//   within the request's own origin and scheme: a token, key or secret in its headers or body
//   never reaches another server. A redirect elsewhere ends the reply with the redirect's
//   status, unfollowed.
// - Deadline bounds a wait on the clock seam (so virtual time can test it): an idle bound,
//   restarted whenever something moves, and a bound on the whole exchange. ReplyDeadline
//   ties one to a QNetworkReply and aborts it on expiry; a caller that finds hasExpired()
//   reports requestTimedOutError(). Never use Qt's real-time transfer time-out instead.
// Threading: main thread, like the clock. A deadline's callback never runs after the
// deadline is destroyed.

#include "Support/Clock.h"
#include "Support/PlatformError.h"

#include <QByteArray>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QPointer>
#include <functional>
#include <vector>

class QNetworkReply;

namespace mirelo {

class HttpClient;

struct RequestTimeouts {
    // The longest time without a byte moving.
    double idleSeconds = 60;
    // The longest whole exchange; 0 for no bound beyond the idle one.
    double wholeSeconds = 0;
};

// Starts `verb` for `request` on `network`. The reply belongs to the caller (deleteLater it
// when done) and is a child of `owner`, so a client that goes ends its requests with it.
// `maxBodyBytes` bounds the response body of a caller that reads it whole.
QNetworkReply* sendRequest(HttpClient& network, const QNetworkRequest& request, const QByteArray& verb,
                           const QByteArray& body = {}, qint64 maxBodyBytes = -1, QObject* owner = nullptr);

// The error of a wait that ran past its deadline, as the URL session words it.
PlatformError requestTimedOutError();

class Deadline {
public:
    // Calls `onExpired` once, when the idle or the whole bound passes first.
    Deadline(RequestTimeouts timeouts, std::function<void()> onExpired);
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Something moved: the idle bound starts again.
    void touch();
    // Stops both bounds; the callback will not run.
    void cancel();
    bool hasExpired() const { return m_expired; }

private:
    void expire();

    RequestTimeouts m_timeouts;
    std::function<void()> m_onExpired;
    TimerHandle m_idle;
    TimerHandle m_whole;
    bool m_expired = false;
};

// A Deadline that restarts its idle bound whenever `reply` sends or receives, and aborts the
// reply when it expires.
class ReplyDeadline {
public:
    ReplyDeadline(QNetworkReply* reply, RequestTimeouts timeouts);
    ~ReplyDeadline();
    ReplyDeadline(const ReplyDeadline&) = delete;
    ReplyDeadline& operator=(const ReplyDeadline&) = delete;

    bool hasExpired() const { return m_deadline.hasExpired(); }

private:
    QPointer<QNetworkReply> m_reply;
    Deadline m_deadline;
    std::vector<QMetaObject::Connection> m_connections;
};

} // namespace mirelo
