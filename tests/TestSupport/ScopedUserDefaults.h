#pragma once

// Installs a store in a fresh file as the standard user defaults for the lifetime of this
// object. Main thread.

#include "Support/UserDefaults.h"

#include <QFile>

namespace mirelo {

class ScopedUserDefaults {
public:
    explicit ScopedUserDefaults(const QString& filePath)
        : m_defaults((QFile::remove(filePath), filePath)) {
        UserDefaults::setStandard(&m_defaults);
    }
    ~ScopedUserDefaults() { UserDefaults::setStandard(nullptr); }
    ScopedUserDefaults(const ScopedUserDefaults&) = delete;
    ScopedUserDefaults& operator=(const ScopedUserDefaults&) = delete;

    UserDefaults& defaults() { return m_defaults; }

private:
    UserDefaults m_defaults;
};

} // namespace mirelo
