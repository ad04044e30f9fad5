/*
 * Parses an XML property list into QVariant values by recursive descent over a QXmlStreamReader.
 * readDocument() requires plist as the root and reads its first child. readValue() dispatches on
 * the element name, recursing through arrays and dicts while counting their depth. Any failure
 * passes nothing back up the calls, and fail() records a message for parse() to hand to the
 * caller.
 */
#include "Support/PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QXmlStreamReader>

namespace mirelo {

namespace {

class Reader {
public:
    explicit Reader(const QByteArray& xml)
        : m_xml(xml) {}

    std::optional<QVariant> readDocument() {
        // The first start element decides: a root that is not plist fails without looking further.
        while (m_xml.readNextStartElement()) {
            if (m_xml.name() == QLatin1String("plist")) {
                // Only the first child of plist is read; anything after it is ignored.
                if (!m_xml.readNextStartElement()) {
                    return fail(QStringLiteral("empty plist"));
                }
                auto value = readValue();
                if (!value) {
                    return std::nullopt;
                }
                return value;
            }
            return fail(QStringLiteral("root element is not <plist>"));
        }
        return fail(m_xml.hasError() ? m_xml.errorString() : QStringLiteral("no <plist> element"));
    }

    QString error() const { return m_error; }

private:
    std::optional<QVariant> fail(const QString& message) {
        if (m_error.isEmpty()) {
            m_error = message;
        }
        return std::nullopt;
    }

    // Positioned on a value's start element; leaves the reader on its end element.
    std::optional<QVariant> readValue() {
        const auto tag = m_xml.name().toString();
        if (tag != QLatin1String("array") && tag != QLatin1String("dict")) {
            return readValue(tag);
        }
        // Only arrays and dicts count. The root container enters at 0 and raises the depth to 1,
        // so the 513th nested container finds 512 and is refused before recursing.
        if (m_depth == PropertyList::maxDepth) {
            return fail(
                QStringLiteral("arrays and dicts nested deeper than %1 levels").arg(PropertyList::maxDepth));
        }
        ++m_depth;
        auto value = readValue(tag);
        --m_depth;
        return value;
    }

    std::optional<QVariant> readValue(const QString& tag) {
        if (tag == QLatin1String("string")) {
            return QVariant(m_xml.readElementText());
        }
        if (tag == QLatin1String("integer")) {
            bool ok = false;
            // Surrounding whitespace is allowed: " 42 " reads as 42, while "4.2" or an empty
            // element fails.
            const auto value = m_xml.readElementText().trimmed().toLongLong(&ok);
            if (!ok) {
                return fail(QStringLiteral("bad <integer>"));
            }
            return QVariant(value);
        }
        if (tag == QLatin1String("real")) {
            bool ok = false;
            const auto value = m_xml.readElementText().trimmed().toDouble(&ok);
            if (!ok) {
                return fail(QStringLiteral("bad <real>"));
            }
            return QVariant(value);
        }
        if (tag == QLatin1String("true") || tag == QLatin1String("false")) {
            m_xml.skipCurrentElement();
            return QVariant(tag == QLatin1String("true"));
        }
        if (tag == QLatin1String("date")) {
            const auto value = QDateTime::fromString(m_xml.readElementText().trimmed(), Qt::ISODate);
            if (!value.isValid()) {
                return fail(QStringLiteral("bad <date>"));
            }
            return QVariant(value);
        }
        if (tag == QLatin1String("data")) {
            const auto text = m_xml.readElementText().toLatin1();
            // simplified() turns each run of whitespace, such as the line breaks of wrapped
            // base64, into one space, and replace() then drops those spaces before decoding.
            // Content that is not base64 raises no failure here.
            return QVariant(QByteArray::fromBase64(text.simplified().replace(' ', "")));
        }
        if (tag == QLatin1String("array")) {
            QVariantList list;
            // readNextStartElement() returns false both at the closing tag and on an XML error;
            // hasError() tells the two apart.
            while (m_xml.readNextStartElement()) {
                auto item = readValue();
                if (!item) {
                    return std::nullopt;
                }
                list.append(*item);
            }
            if (m_xml.hasError()) {
                return fail(m_xml.errorString());
            }
            return QVariant(list);
        }
        if (tag == QLatin1String("dict")) {
            QVariantMap map;
            while (m_xml.readNextStartElement()) {
                if (m_xml.name() != QLatin1String("key")) {
                    return fail(QStringLiteral("<dict> entry without <key>"));
                }
                // readElementText() leaves the reader on the closing key tag, so the next start
                // element is the value.
                const auto key = m_xml.readElementText();
                if (!m_xml.readNextStartElement()) {
                    return fail(QStringLiteral("<key> %1 without a value").arg(key));
                }
                auto item = readValue();
                if (!item) {
                    return std::nullopt;
                }
                // A repeated key replaces the earlier value.
                map.insert(key, *item);
            }
            if (m_xml.hasError()) {
                return fail(m_xml.errorString());
            }
            return QVariant(map);
        }
        // Any other name fails, including a key outside a dict.
        return fail(QStringLiteral("unknown element <%1>").arg(tag));
    }

    QXmlStreamReader m_xml;
    QString m_error;
    int m_depth = 0;
};

} // namespace

// error is written only on failure; on success it keeps whatever it held.
std::optional<QVariant> PropertyList::parse(const QByteArray& xml, QString* error) {
    Reader reader(xml);
    auto result = reader.readDocument();
    if (!result && error != nullptr) {
        *error = reader.error();
    }
    return result;
}

std::optional<QVariant> PropertyList::readFile(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error != nullptr) {
            *error = file.errorString();
        }
        return std::nullopt;
    }
    return parse(file.readAll(), error);
}

} // namespace mirelo
