#pragma once

// The user's preferences: an INI file under the XDG config home, named after the bundle
// identifier. Registered defaults stand in for absent keys and are never written to disk.
// Every change is saved at once; when the file cannot be written the change still holds
// for this run, and the first such failure is logged. Setting the value a key already holds,
// or removing an absent key, writes nothing. Threading: main thread only.

#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <optional>

namespace mirelo {

class UserDefaults {
public:
    explicit UserDefaults(const QString& filePath);

    // The program's store: $XDG_CONFIG_HOME/<bundle identifier>.conf. Tests install their
    // own with setStandard (the caller keeps ownership; null restores the default).
    static UserDefaults& standard();
    static void setStandard(UserDefaults* defaults);
    static QString standardFilePath();

    void registerDefaults(const QVariantMap& defaults);

    // The user's value, else the registered default, else an invalid QVariant.
    QVariant object(const QString& key) const;
    // True when the user's store itself holds the key (registered defaults do not count).
    bool hasStoredValue(const QString& key) const;
    // The value when it is a string, else nothing.
    std::optional<QString> string(const QString& key) const;
    // The value read as a bool: false when absent; a string counts as true when it reads
    // "true" or "yes" (any case) or a non-zero number.
    bool boolean(const QString& key) const;
    qint64 integer(const QString& key) const;

    void set(const QString& key, const QVariant& value);
    void remove(const QString& key);

    QString filePath() const { return m_settings->fileName(); }

private:
    void save();
    // The store holds `value` under `key` already, as it was given or as the file spells it.
    bool isStored(const QString& key, const QVariant& value) const;

    std::unique_ptr<QSettings> m_settings;
    QVariantMap m_registered;
    bool m_hasLoggedSaveFailure = false;
};

} // namespace mirelo
