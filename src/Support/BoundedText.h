#pragma once

// Text from outside (a response body, an error's description, a reply) as it may be kept,
// measured, drawn, spoken, logged or sent on as a usage-event property: at most a given number
// of bytes of UTF-8, cut where a user-perceived character ends (never inside an emoji or
// before a combining mark), with "…" after a cut. Plain functions; any thread.

#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace mirelo {

// What an error message, a log line or a usage-event property keeps.
inline constexpr qsizetype kMaxKeptTextBytes = 4096;
// Follows the kept part of a text that was cut.
inline constexpr char16_t kCutMark = u'\u2026';

// `utf8` decoded, of which at most `maxBytes` bytes are kept.
QString boundedText(QByteArrayView utf8, qsizetype maxBytes = kMaxKeptTextBytes);
// `text` with at most `maxBytes` bytes of its UTF-8 kept.
QString boundedText(QStringView text, qsizetype maxBytes = kMaxKeptTextBytes);
// `utf8` bounded as above when all of it is UTF-8, else `whenNotUtf8` (a refusal's body that
// is not text is named, not shown).
QString boundedTextOr(QByteArrayView utf8, const QString& whenNotUtf8, qsizetype maxBytes = kMaxKeptTextBytes);

// The bytes `text` takes in UTF-8 (a lone surrogate counts as the replacement character).
qsizetype utf8Length(QStringView text);

} // namespace mirelo
