#include "Clients/ClaudeStreamReader.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace mirelo {

namespace {
constexpr QByteArrayView kDataPrefix("data: ");
constexpr QByteArrayView kDone("[DONE]");
} // namespace

bool ClaudeStreamReader::append(QByteArrayView bytes) {
    if (m_done) {
        return false;
    }
    return m_lines.append(bytes, [this](QByteArrayView line) { return readLine(line); });
}

void ClaudeStreamReader::finish() {
    if (!m_done) {
        m_lines.finish([this](QByteArrayView line) { return readLine(line); });
    }
    m_done = true;
}

bool ClaudeStreamReader::readLine(QByteArrayView line) {
    if (!line.startsWith(kDataPrefix)) {
        return true;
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
    if (event.value(QLatin1String("type")).toString() != QLatin1String("content_block_delta")) {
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
        m_text += text.toString();
    }
    return true;
}

} // namespace mirelo
