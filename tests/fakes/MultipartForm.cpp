/*
 * Parses a multipart/form-data body strictly. It takes the boundary from the Content-Type header,
 * then walks the body part by part: header lines up to the blank line, then data up to the next
 * CRLF and delimiter. quotedParameter pulls a quoted name or filename out of a part's
 * Content-Disposition line. Any departure from that shape returns nothing, never a partial list.
 */
#include "fakes/MultipartForm.h"

#include <QRegularExpression>

namespace mirelo::fakes {

namespace {

std::optional<QByteArray> quotedParameter(const QByteArray& header, const QByteArray& name) {
    // The value must follow the start of the text or a semicolon, so asking for name does not
    // match the tail of filename="x".
    const QRegularExpression pattern(
        QStringLiteral("(?:^|;)\\s*%1=\"([^\"]*)\"").arg(QString::fromLatin1(name)));
    const auto match = pattern.match(QString::fromUtf8(header));
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1).toUtf8();
}

} // namespace

std::optional<QList<MultipartPart>> parseMultipartForm(const QByteArray& contentTypeHeader,
                                                       const QByteArray& body) {
    const QByteArray marker = "boundary=";
    const auto at = contentTypeHeader.indexOf(marker);
    if (!contentTypeHeader.startsWith("multipart/form-data;") || at < 0) {
        return std::nullopt;
    }
    // Everything after "boundary=" is taken as the boundary, trimmed; boundary=abc gives the
    // delimiter "--abc".
    const QByteArray delimiter = "--" + contentTypeHeader.mid(at + marker.size()).trimmed();
    if (!body.startsWith(delimiter + "\r\n")) {
        return std::nullopt;
    }
    QList<MultipartPart> parts;
    qsizetype position = delimiter.size() + 2;
    while (true) {
        const auto headerEnd = body.indexOf("\r\n\r\n", position);
        if (headerEnd < 0) {
            return std::nullopt;
        }
        MultipartPart part;
        for (const QByteArray& line : body.mid(position, headerEnd - position).split('\n')) {
            const QByteArray trimmed = line.trimmed();
            if (trimmed.startsWith("Content-Disposition: form-data;")) {
                // mid(30) skips "Content-Disposition: form-data", leaving ";" first, so the
                // pattern's after-a-semicolon case matches the first parameter too; a part without
                // a name gets an empty one.
                part.name = quotedParameter(trimmed.mid(30), "name").value_or(QByteArray());
                part.filename = quotedParameter(trimmed.mid(30), "filename");
            } else if (trimmed.startsWith("Content-Type: ")) {
                part.contentType = trimmed.mid(14);
            }
        }
        const auto dataStart = headerEnd + 4;
        // The CRLF before each delimiter belongs to the boundary, so a part's data ends just
        // before it and keeps any CRLF of its own.
        const auto next = body.indexOf("\r\n" + delimiter, dataStart);
        if (next < 0) {
            return std::nullopt;
        }
        part.data = body.mid(dataStart, next - dataStart);
        parts.append(part);
        position = next + 2 + delimiter.size();
        // The closing "--" must be followed by exactly CRLF and then the end of the body; any
        // trailing bytes make the whole form fail.
        if (body.mid(position) == "--\r\n") {
            return parts;
        }
        if (body.mid(position, 2) != "\r\n") {
            return std::nullopt;
        }
        position += 2;
    }
}

} // namespace mirelo::fakes
