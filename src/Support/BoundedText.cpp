#include "Support/BoundedText.h"

#include <QByteArray>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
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
    // Back to where a user-perceived character ends: whether one ends here is decided by the
    // character after the cut and those before it.
    qsizetype kept = QString::fromUtf8(utf8.first(cut)).size();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text.first(std::min(text.size(), kept + 2)));
    graphemes.setPosition(kept);
    if (!graphemes.isAtBoundary()) {
        kept = std::max<qsizetype>(graphemes.toPreviousBoundary(), 0);
    }
    return text.first(kept).toString() + QChar(kCutMark);
}

QString boundedText(QByteArrayView utf8, qsizetype maxBytes) {
    // Bytes that are not UTF-8 decode to replacement characters of three bytes each, so the
    // decoded first bytes are never shorter than they were; the three past maxBytes + 1 hold
    // the whole of the character after any cut, which decides where a character ends.
    return boundedText(QString::fromUtf8(utf8.first(std::min(utf8.size(), maxBytes + 4))), maxBytes);
}

QString boundedTextOr(QByteArrayView utf8, const QString& whenNotUtf8, qsizetype maxBytes) {
    // Checked a piece at a time, each ending where a character starts, so a body of many
    // megabytes is never decoded whole.
    constexpr qsizetype kPiece = 64 * 1024;
    for (qsizetype start = 0; start < utf8.size();) {
        qsizetype end = std::min(utf8.size(), start + kPiece);
        for (int back = 0; back < 3 && end < utf8.size() && end > start + 1 && isContinuationByte(utf8[end]); ++back) {
            --end;
        }
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString piece = decoder.decode(utf8.sliced(start, end - start));
        if (decoder.hasError()) {
            return whenNotUtf8;
        }
        start = end;
    }
    return boundedText(utf8, maxBytes);
}

qsizetype utf8Length(QStringView text) {
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

} // namespace mirelo
