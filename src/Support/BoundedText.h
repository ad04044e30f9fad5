#pragma once

// Text from outside (a response body, an error's description) as it may be kept in an error
// message, a log line or a usage-event property: at most a few kilobytes of UTF-8, cut
// before a character, never inside one, with "…" after a cut. Plain functions; any thread.

#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace mirelo {

inline constexpr qsizetype kMaxKeptTextBytes = 4096;

// `utf8` decoded, of which at most `maxBytes` bytes are kept.
QString boundedText(QByteArrayView utf8, qsizetype maxBytes = kMaxKeptTextBytes);
// `text` with at most `maxBytes` bytes of its UTF-8 kept.
QString boundedText(QStringView text, qsizetype maxBytes = kMaxKeptTextBytes);

} // namespace mirelo
