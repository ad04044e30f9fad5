#include "Support/DeferredLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace mirelo {

void DeferredLibrary::open() {
    std::call_once(m_opened, [this] {
        m_handle = dlopen(m_fileName, RTLD_LAZY | RTLD_LOCAL);
        if (m_handle == nullptr) {
            const char* reason = dlerror();
            m_problem = QStringLiteral("The library %1 could not be loaded: %2")
                            .arg(QString::fromLocal8Bit(m_fileName),
                                 reason != nullptr ? QString::fromLocal8Bit(reason) : QStringLiteral("unknown error"));
        }
    });
}

std::optional<QString> DeferredLibrary::problem() {
    open();
    if (m_handle == nullptr) {
        return m_problem;
    }
    return std::nullopt;
}

void* DeferredLibrary::symbol(const char* name) {
    open();
    void* address = m_handle != nullptr ? dlsym(m_handle, name) : nullptr;
    if (address == nullptr) {
        const QByteArray why = m_handle == nullptr ? m_problem.toLocal8Bit()
                                                   : QByteArray("the library ") + m_fileName + " has no " + name;
        std::fprintf(stderr, "Mirelo cannot go on: %s\n", why.constData());
        std::abort();
    }
    return address;
}

} // namespace mirelo
