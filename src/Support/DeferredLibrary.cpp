/*
 * Opens a deferred library at most once, under a once_flag, and resolves every registered function
 * before it stores the handle, so a non-null handle means every address is set. Each
 * DeferredFunction adds itself to the front of its library's list when constructed. Both problem()
 * and address() call open() first, so whichever runs first does the load. A failed load leaves the
 * handle null and keeps the reason for later calls to return or print.
 */
#include "Support/DeferredLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace mirelo {

void DeferredLibrary::open() {
    std::call_once(m_opened, [this] {
        const QString name = QString::fromLocal8Bit(m_fileName);
        void* handle = dlopen(m_fileName, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* reason = dlerror();
            m_problem = QStringLiteral("The library %1 could not be loaded: %2")
                            .arg(name, reason != nullptr ? QString::fromLocal8Bit(reason)
                                                         : QStringLiteral("unknown error"));
            // m_handle stays null; call_once counts a normal return as done, so the load is never
            // tried again.
            return;
        }
        // Every function at once: a library that lacks one fails here, where the feature can
        // still take its quiet path, rather than at a later call that has none.
        for (DeferredFunction* function = m_functions; function != nullptr; function = function->m_next) {
            function->m_address = dlsym(handle, function->m_name);
            if (function->m_address == nullptr) {
                m_problem = QStringLiteral("The library %1 could not be used: it has no function %2")
                                .arg(name, QString::fromLatin1(function->m_name));
                // The handle is closed on the first missing name, and m_handle stays null, so
                // address() aborts rather than return any address found before it.
                dlclose(handle);
                return;
            }
        }
        m_handle = handle;
    });
}

std::optional<QString> DeferredLibrary::problem() {
    open();
    if (m_handle == nullptr) {
        return m_problem;
    }
    return std::nullopt;
}

DeferredFunction::DeferredFunction(DeferredLibrary& library, const char* name)
    : m_library(library)
    , m_name(name)
    , m_next(library.m_functions) {
    library.m_functions = this;
}

void* DeferredFunction::address() const {
    m_library.open();
    if (m_library.m_handle == nullptr) {
        std::fprintf(stderr, "Mirelo cannot go on: %s was called, but %s\n", m_name,
                     m_library.m_problem.toLocal8Bit().constData());
        std::abort();
    }
    return m_address;
}

} // namespace mirelo
