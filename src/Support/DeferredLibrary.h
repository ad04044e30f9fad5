#pragma once

// A shared library opened on first use rather than when the program starts, so that the start
// does not wait for it and for the libraries it brings. The first symbol() or problem() opens
// it; later calls reuse the handle.
// Threading: any thread; the library is opened once.

#include <QString>
#include <mutex>
#include <optional>

namespace mirelo {

class DeferredLibrary {
public:
    // `fileName` as for dlopen (a soname such as "libcurl.so.4").
    explicit DeferredLibrary(const char* fileName)
        : m_fileName(fileName) {}
    DeferredLibrary(const DeferredLibrary&) = delete;
    DeferredLibrary& operator=(const DeferredLibrary&) = delete;

    // Why the library cannot be used, naming it; none once it is open.
    std::optional<QString> problem();
    // The address of `name` in the library. A library or symbol that cannot be had ends the
    // program with a message naming both: callers that can fail gently ask problem() first.
    void* symbol(const char* name);

private:
    void open();

    const char* m_fileName;
    std::once_flag m_opened;
    void* m_handle = nullptr;
    QString m_problem;
};

} // namespace mirelo

// Defines the C function `name`, declared by the library's own header, as a call of the same
// function in `library` (a DeferredLibrary), looked up once. A definition whose parameters do
// not match the header's declaration does not compile.
#define MIRELO_DEFERRED_FUNCTION(library, result, name, parameters, arguments)                               \
    result name parameters {                                                                                 \
        static const auto real = reinterpret_cast<decltype(&name)>((library).symbol(#name));                 \
        return real arguments;                                                                               \
    }
