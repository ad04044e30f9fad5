#pragma once

// A shared library opened on first use rather than when the program starts, so that the start
// does not wait for it and for the libraries it brings. The first problem() opens it and looks
// up every function declared for it (DeferredFunction): a library that cannot be opened, or
// that lacks any of them (another version, a broken package), counts as absent, and problem()
// says why, naming the library and the function. Later calls reuse the outcome.
// Threading: any thread; the library is opened once.

#include <QString>
#include <mutex>
#include <optional>

namespace mirelo {

class DeferredFunction;

class DeferredLibrary {
public:
    // `fileName` as for dlopen (a soname such as "libcurl.so.4").
    explicit DeferredLibrary(const char* fileName)
        : m_fileName(fileName) {}
    DeferredLibrary(const DeferredLibrary&) = delete;
    DeferredLibrary& operator=(const DeferredLibrary&) = delete;

    // Why the library cannot be used, naming it; none once it is open with every function.
    std::optional<QString> problem();

private:
    friend class DeferredFunction;
    void open();

    const char* m_fileName;
    std::once_flag m_opened;
    // Set only when every function was found.
    void* m_handle = nullptr;
    QString m_problem;
    DeferredFunction* m_functions = nullptr;
};

// One function of a DeferredLibrary, looked up when the library opens.
// Made before the library's first problem(), on one thread: at namespace scope, as the macros
// below make it, or before the first use of a library of one's own.
class DeferredFunction {
public:
    DeferredFunction(DeferredLibrary& library, const char* name);
    DeferredFunction(const DeferredFunction&) = delete;
    DeferredFunction& operator=(const DeferredFunction&) = delete;

    // The function's address, for a library whose problem() says none. There is no result to
    // give for a call into an absent library: that ends the program, naming both.
    void* address() const;

private:
    friend class DeferredLibrary;

    DeferredLibrary& m_library;
    const char* m_name;
    void* m_address = nullptr;
    DeferredFunction* m_next;
};

} // namespace mirelo

// Declares the C function `name` of `library` (a DeferredLibrary) as one of its functions.
#define MIRELO_DEFERRED_DECLARATION(library, name)                                                           \
    namespace {                                                                                              \
    mirelo::DeferredFunction deferred_##name((library), #name);                                              \
    }

// The library's own `name`, declared by MIRELO_DEFERRED_DECLARATION, typed as the library's
// header declares it.
#define MIRELO_DEFERRED_REAL(name) reinterpret_cast<decltype(&name)>(deferred_##name.address())

// Defines the C function `name`, declared by the library's own header, as a call of the same
// function in `library`. A definition whose parameters do not match the header's declaration
// does not compile.
#define MIRELO_DEFERRED_FUNCTION(library, result, name, parameters, arguments)                               \
    MIRELO_DEFERRED_DECLARATION(library, name)                                                               \
    result name parameters {                                                                                 \
        return MIRELO_DEFERRED_REAL(name) arguments;                                                         \
    }
