#pragma once

// One request as the fake backend received it. Plain value; header names compare
// without regard to case.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>

namespace mirelo::fakes {

struct RecordedRequest {
    QByteArray method;
    QByteArray path; // as sent, query included
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // When the first and the last byte of the body were read, in nanoseconds of the steady
    // clock (std::chrono::steady_clock); 0 for a request without a body.
    qint64 firstBodyByteNs = 0;
    qint64 lastBodyByteNs = 0;
    // Which of the backend's connections carried it, counted from 1 in the order they came.
    int connectionNumber = 0;

    bool hasHeader(const QByteArray& name) const;
    // The first value of `name`, or empty.
    QByteArray header(const QByteArray& name) const;
    // The body as a JSON object (empty when it is not one).
    QJsonObject json() const;
};

} // namespace mirelo::fakes
