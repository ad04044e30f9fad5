#pragma once

// A bundle: a resources folder, its Info.plist and the bundle identifier. The program's own
// (the application makes it once and hands it to whoever reads a resource) has its resources
// "Resources" beside the program in a build folder, share/<bundle identifier> beside bin/ in
// an installed copy, and the identifier of the build settings.

#include <QString>
#include <QVariantMap>

namespace mirelo {

class Bundle {
public:
    Bundle(QString resourcesPath, QString identifier);

    // The running program's resources folder (see above).
    static QString mainResourcesPath();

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
