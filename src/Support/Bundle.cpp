/*
 * Finds the program's resources folder and, when a bundle is made, reads its Info.plist into the
 * info dictionary. A missing Info.plist leaves the dictionary empty without a word. One that
 * cannot be read, or whose root is not a dictionary, logs a line and also leaves it empty.
 * pathForResource answers only with paths that exist when it is called.
 */
#include "Support/Bundle.h"

#include "BuildSettings.h"
#include "Support/Log.h"
#include "Support/PropertyList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace mirelo {

// "Resources" beside the program in a build folder; in an installed copy, the folder the
// install put the resources in, reached from the program's folder.
QString Bundle::mainResourcesPath() {
    const QDir programFolder(QCoreApplication::applicationDirPath());
    const QString besideProgram = programFolder.filePath(QStringLiteral("Resources"));
    // A build folder's "Resources" wins when present; otherwise the configured relative path is
    // cleaned so its ".." parts fold away.
    if (QFileInfo(besideProgram).isDir()) {
        return besideProgram;
    }
    return QDir::cleanPath(programFolder.filePath(QStringLiteral(MIRELO_INSTALLED_RESOURCES_FROM_PROGRAM)));
}

Bundle::Bundle(QString resourcesPath, QString identifier)
    : m_resourcesPath(std::move(resourcesPath))
    , m_identifier(std::move(identifier)) {
    const auto infoPath = QDir(m_resourcesPath).filePath(QStringLiteral("Info.plist"));
    if (!QFileInfo::exists(infoPath)) {
        return;
    }
    QString error;
    const auto root = PropertyList::readFile(infoPath, &error);
    if (!root || root->typeId() != QMetaType::QVariantMap) {
        logLine(QStringLiteral("⚠️ Bundle: could not read %1: %2").arg(infoPath, error));
        return;
    }
    m_info = root->toMap();
}

QString Bundle::pathForResource(const QString& name, const QString& type) const {
    // An empty type uses the name alone: ("icon", "png") gives "icon.png", ("README", "") gives
    // "README".
    const auto fileName = type.isEmpty() ? name : name + QLatin1Char('.') + type;
    const auto path = QDir(m_resourcesPath).filePath(fileName);
    return QFileInfo::exists(path) ? path : QString();
}

} // namespace mirelo
