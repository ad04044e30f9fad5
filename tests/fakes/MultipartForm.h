#pragma once

// Reads a multipart/form-data body as the fake upload service receives it. Plain value.

#include <QByteArray>
#include <QList>
#include <optional>

namespace mirelo::fakes {

struct MultipartPart {
    QByteArray name;
    std::optional<QByteArray> filename;
    QByteArray contentType;
    QByteArray data;
};

// The parts of `body` for the boundary named in `contentTypeHeader`; nothing when the body
// does not follow the form (a missing boundary, a part without its blank line, no closing
// delimiter).
std::optional<QList<MultipartPart>> parseMultipartForm(const QByteArray& contentTypeHeader,
                                                       const QByteArray& body);

} // namespace mirelo::fakes
