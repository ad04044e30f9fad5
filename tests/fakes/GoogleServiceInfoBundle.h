#pragma once

// A bundle whose resources hold a GoogleService-Info.plist with the given string values
// (none: no such file), in a folder of its own that goes with it.

#include "Support/Bundle.h"

#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <optional>

namespace mirelo::testing {

class GoogleServiceInfoBundle {
public:
    explicit GoogleServiceInfoBundle(std::optional<QMap<QString, QString>> values)
        : m_bundle(m_folder.path(), QStringLiteral("com.orveldovan.mirelo.tests")) {
        if (values) {
            QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
            for (auto it = values->cbegin(); it != values->cend(); ++it) {
                xml += "<key>" + it.key().toHtmlEscaped().toUtf8() + "</key><string>" +
                       it.value().toHtmlEscaped().toUtf8() + "</string>\n";
            }
            xml += "</dict>\n</plist>\n";
            QFile file(m_folder.filePath(QStringLiteral("GoogleService-Info.plist")));
            if (file.open(QIODevice::WriteOnly)) {
                file.write(xml);
            }
        }
    }
    GoogleServiceInfoBundle(const GoogleServiceInfoBundle&) = delete;
    GoogleServiceInfoBundle& operator=(const GoogleServiceInfoBundle&) = delete;

    const Bundle& bundle() const { return m_bundle; }

private:
    QTemporaryDir m_folder;
    Bundle m_bundle;
};

} // namespace mirelo::testing
