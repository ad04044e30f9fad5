/*
 * Header lookups scan the recorded list in order and compare names without regard to case; json()
 * parses the body anew on each call.
 */
#include "fakes/RecordedRequest.h"

#include <QJsonDocument>

namespace mirelo::fakes {

bool RecordedRequest::hasHeader(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// Returns the first match, so later values of a repeated header are reachable only through
// headers.
QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

// Invalid JSON or a top-level array both give an empty object.
QJsonObject RecordedRequest::json() const {
    return QJsonDocument::fromJson(body).object();
}

} // namespace mirelo::fakes
