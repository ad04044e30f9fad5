#pragma once

// Reads XML property lists (the format of Info.plist): string, integer, real, true/false,
// date, data, array and dict become QString, qint64, double, bool, QDateTime, QByteArray,
// QVariantList and QVariantMap.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <optional>

namespace mirelo {

class PropertyList {
public:
    // The root value, or nothing when the document is not a well-formed property list
    // (the reason goes to `error` when given).
    static std::optional<QVariant> parse(const QByteArray& xml, QString* error = nullptr);
    static std::optional<QVariant> readFile(const QString& path, QString* error = nullptr);

    // Arrays and dicts nest at most this deep (a root container is at depth 1); a deeper
    // document is refused rather than read with a stack that grows with the input.
    static constexpr int maxDepth = 512;
};

} // namespace mirelo
