/*
 * Passes bytes through the LineSplitter to readLine, which handles each complete line; readLine
 * returning false tells the splitter to stop handing on lines. m_done is set by [DONE], an error
 * event, a cut or finish. Once it is set, append refuses further bytes and a later finish reads
 * nothing more.
 */
#include "Clients/ClaudeStreamReader.h"

#include "Support/BoundedText.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace mirelo {

namespace {
// The space is part of the prefix, so a line such as data:{...} without it is skipped.
constexpr QByteArrayView kDataPrefix("data: ");
constexpr QByteArrayView kDone("[DONE]");
} // namespace

ClaudeStreamReader::ClaudeStreamReader(qsizetype maxTextBytes, qsizetype maxLineBytes)
    : m_maxTextBytes(maxTextBytes)
    , m_lines(maxLineBytes) {}

bool ClaudeStreamReader::append(QByteArrayView bytes) {
    if (m_done) {
        return false;
    }
    return m_lines.append(bytes, [this](QByteArrayView line) { return readLine(line); });
}

void ClaudeStreamReader::finish() {
    if (!m_done) {
        // Reads any unterminated last line, unless the reading has already ended.
        m_lines.finish([this](QByteArrayView line) { return readLine(line); });
    }
    m_done = true;
}

void ClaudeStreamReader::cut() {
    m_wasCut = true;
    m_done = true;
}

void ClaudeStreamReader::readError(const QJsonObject& error) {
    const QString type = error.value(QLatin1String("type")).toString();
    const QString message = error.value(QLatin1String("message")).toString();
    // Gives "type: message" when both are present, otherwise whichever one is non-empty, and
    // "error" when both are empty.
    const QString detail =
        type.isEmpty() || message.isEmpty() ? type + message : type + QStringLiteral(": ") + message;
    m_streamError = boundedText(detail.isEmpty() ? QStringLiteral("error") : detail);
    // The cut mark is added only when some text came before the error.
    if (!m_text.isEmpty()) {
        m_text.append(QChar(kCutMark));
    }
    m_done = true;
}

bool ClaudeStreamReader::readLine(QByteArrayView line) {
    if (!line.startsWith(kDataPrefix)) {
        return true;
    }
    // Checked after the prefix test, so an overlong line that is not a data line is simply
    // skipped.
    if (m_lines.isHandingOnCutLine()) {
        // Too long to be read as a whole: whatever text it held is lost, so the reply ends here.
        m_text.append(QChar(kCutMark));
        cut();
        return false;
    }
    const auto payload = line.sliced(kDataPrefix.size());
    if (payload == kDone) {
        m_done = true;
        return false;
    }
    const auto document = QJsonDocument::fromJson(payload.toByteArray());
    if (!document.isObject()) {
        return true;
    }
    const auto event = document.object();
    const QString type = event.value(QLatin1String("type")).toString();
    if (type == QLatin1String("error")) {
        readError(event.value(QLatin1String("error")).toObject());
        return false;
    }
    if (type != QLatin1String("content_block_delta")) {
        return true;
    }
    const auto delta = event.value(QLatin1String("delta"));
    if (!delta.isObject()) {
        return true;
    }
    const auto deltaObject = delta.toObject();
    const auto text = deltaObject.value(QLatin1String("text"));
    if (deltaObject.value(QLatin1String("type")).toString() == QLatin1String("text_delta") &&
        text.isString()) {
        const QString piece = text.toString();
        m_text += piece;
        // Counts UTF-8 bytes, not QChars. With a bound of 32768 and 32760 bytes kept, a 20-byte
        // piece makes 32780 and the text is cut.
        m_textBytes += utf8Length(piece);
        if (m_textBytes > m_maxTextBytes) {
            m_text = boundedText(m_text, m_maxTextBytes);
            cut();
            return false;
        }
    }
    return true;
}

} // namespace mirelo
