#pragma once

// The program's bundle: its resources folder ("Resources" beside the program in a build
// folder, share/<bundle identifier> beside bin/ in an installed copy), its Info.plist and the
// bundle identifier (a build setting).

#include <QString>
#include <QVariantMap>

namespace mirelo {

class Bundle {
public:
    Bundle(QString resourcesPath, QString identifier);

    // The running program's bundle (see above). Tests may install
    // another one with setMain (the caller keeps ownership; null restores the default).
    static const Bundle& main();
    static void setMain(const Bundle* bundle);

    const QString& resourcesPath() const { return m_resourcesPath; }
    const QString& bundleIdentifier() const { return m_identifier; }

    // Info.plist's top-level dictionary; empty when the file is missing or unreadable.
    const QVariantMap& infoDictionary() const { return m_info; }
    // The path of resource `name`.`type`, or an empty string when there is no such file.
    QString pathForResource(const QString& name, const QString& type) const;

private:
    QString m_resourcesPath;
    QString m_identifier;
    QVariantMap m_info;
};

} // namespace mirelo
