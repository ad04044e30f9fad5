#include "Support/BoundedText.h"

#include <QByteArray>
#include <algorithm>

namespace mirelo {

namespace {
bool isContinuationByte(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}
} // namespace

QString boundedText(QStringView text, qsizetype maxBytes) {
    // A UTF-16 unit is one to three bytes of UTF-8: the first maxBytes + 1 units show whether
    // the text is longer than maxBytes bytes, and a cut never keeps the last of them.
    if (text.size() * 3 <= maxBytes) {
        return text.toString();
    }
    const QByteArray utf8 = text.first(std::min(text.size(), maxBytes + 1)).toUtf8();
    if (utf8.size() <= maxBytes) {
        return QString::fromUtf8(utf8);
    }
    qsizetype cut = maxBytes;
    while (cut > 0 && isContinuationByte(utf8[cut])) {
        --cut;
    }
    return QString::fromUtf8(utf8.first(cut)) + QStringLiteral("…");
}

QString boundedText(QByteArrayView utf8, qsizetype maxBytes) {
    // Bytes that are not UTF-8 decode to replacement characters of three bytes each, so the
    // decoded first maxBytes + 1 bytes are never shorter than they were.
    return boundedText(QString::fromUtf8(utf8.first(std::min(utf8.size(), maxBytes + 1))), maxBytes);
}

} // namespace mirelo
