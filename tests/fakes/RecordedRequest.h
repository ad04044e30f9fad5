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

    bool hasHeader(const QByteArray& name) const;
    // The first value of `name`, or empty.
    QByteArray header(const QByteArray& name) const;
    // The body as a JSON object (empty when it is not one).
    QJsonObject json() const;
};

} // namespace mirelo::fakes
