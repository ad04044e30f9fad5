#include "Support/UserDefaults.h"

#include "BuildSettings.h"
#include "Support/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QStandardPaths>
#include <QSysInfo>

namespace mirelo {

namespace {
UserDefaults* g_installedDefaults = nullptr;

// QSettings waits for the file's lock and takes a lock as stale only when the process it
// names is gone or after 30 s. A lock that names nobody (a writer killed between creating
// the file and filling it) or names this process (saves here are synchronous, so it is left
// from an earlier run that had the same pid) can only be a leftover: it goes at once.
void removeLeftoverLock(const QString& settingsPath) {
    const QString lockPath = settingsPath + QStringLiteral(".lock");
    if (!QFile::exists(lockPath)) {
        return;
    }
    QLockFile lock(lockPath);
    qint64 pid = 0;
    QString hostName;
    QString appName;
    const bool namesSomeone = lock.getLockInfo(&pid, &hostName, &appName);
    const bool namesThisProcess = namesSomeone && pid == QCoreApplication::applicationPid() &&
                                  (hostName.isEmpty() || hostName == QSysInfo::machineHostName());
    if (!namesSomeone || namesThisProcess) {
        lock.removeStaleLockFile();
    }
}
} // namespace

UserDefaults::UserDefaults(const QString& filePath)
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

QString UserDefaults::standardFilePath() {
    const auto configHome = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(configHome).filePath(QStringLiteral(MIRELO_BUNDLE_IDENTIFIER ".conf"));
}

UserDefaults& UserDefaults::standard() {
    if (g_installedDefaults != nullptr) {
        return *g_installedDefaults;
    }
    static UserDefaults defaults(standardFilePath());
    return defaults;
}

void UserDefaults::setStandard(UserDefaults* defaults) {
    g_installedDefaults = defaults;
}

void UserDefaults::registerDefaults(const QVariantMap& defaults) {
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        m_registered.insert(it.key(), it.value());
    }
}

QVariant UserDefaults::object(const QString& key) const {
    const auto value = m_settings->value(key);
    if (value.isValid()) {
        return value;
    }
    return m_registered.value(key);
}

bool UserDefaults::hasStoredValue(const QString& key) const {
    return m_settings->contains(key);
}

std::optional<QString> UserDefaults::string(const QString& key) const {
    const auto value = object(key);
    if (value.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return value.toString();
}

bool UserDefaults::boolean(const QString& key) const {
    const auto value = object(key);
    if (!value.isValid()) {
        return false;
    }
    if (value.typeId() == QMetaType::QString) {
        const auto text = value.toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("yes")) {
            return true;
        }
        bool ok = false;
        const auto number = text.toDouble(&ok);
        return ok && number != 0;
    }
    return value.toBool();
}

qint64 UserDefaults::integer(const QString& key) const {
    const auto value = object(key);
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool() ? 1 : 0;
    }
    return value.toString().trimmed().toLongLong();
}

void UserDefaults::set(const QString& key, const QVariant& value) {
    if (isStored(key, value)) {
        return;
    }
    m_settings->setValue(key, value);
    save();
}

void UserDefaults::remove(const QString& key) {
    if (!m_settings->contains(key)) {
        return;
    }
    m_settings->remove(key);
    save();
}

bool UserDefaults::isStored(const QString& key, const QVariant& value) const {
    const QVariant stored = m_settings->value(key);
    if (!stored.isValid() || !value.isValid()) {
        return false;
    }
    if (stored == value) {
        return true;
    }
    // A value read back from the file is text: `true` or `5` stored earlier reads as "true" or "5".
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return stored.typeId() == QMetaType::QString && stored.toString() == value.toString();
    default:
        return false;
    }
}

void UserDefaults::save() {
    removeLeftoverLock(filePath());
    m_settings->sync();
    // The values stay in memory, so the run goes on; only the next start loses them.
    if (m_settings->status() == QSettings::AccessError && !m_hasLoggedSaveFailure) {
        m_hasLoggedSaveFailure = true;
        logLine(QStringLiteral("⚠️ Settings: cannot save to %1; changes last only until Mirelo quits")
                    .arg(filePath()));
    }
}

} // namespace mirelo
