// The part of libcurl's interface that HttpClient calls, defined here and forwarded to libcurl
// opened on first use (curlLibrary(), which looks every one of them up when it opens). The
// program is not linked with libcurl: it and the two dozen libraries it brings (TLS, Kerberos,
// LDAP, SSH...) are loaded at the first request, after the tray icon is up, instead of before
// main(). The declarations are curl.h's, so a signature that does not match is a compile error.

#include "Support/CurlEntryPoints.h"

#include <cstdarg>
#include <curl/curl.h>

namespace mirelo {

DeferredLibrary& curlLibrary() {
    static DeferredLibrary library("libcurl.so.4");
    return library;
}

} // namespace mirelo

#define LIBCURL(...) MIRELO_DEFERRED_FUNCTION(mirelo::curlLibrary(), __VA_ARGS__)

namespace {

// The one argument after the option: its type follows from the option's number, as libcurl
// reads it.
template <typename Result, typename Handle, typename Option>
Result forwardOption(Result (*real)(Handle*, Option, ...), Handle* handle, Option option, va_list arguments) {
    const int number = int(option);
    if (number < CURLOPTTYPE_OBJECTPOINT) {
        return real(handle, option, va_arg(arguments, long));
    }
    if (number >= CURLOPTTYPE_OFF_T && number < CURLOPTTYPE_BLOB) {
        return real(handle, option, va_arg(arguments, curl_off_t));
    }
    // Objects, strings, callbacks and blobs are all passed as pointers.
    return real(handle, option, va_arg(arguments, void*));
}

} // namespace

extern "C" {

LIBCURL(CURLcode, curl_global_init, (long flags), (flags))
LIBCURL(void, curl_global_cleanup, (void), ())
LIBCURL(CURL*, curl_easy_init, (void), ())
LIBCURL(void, curl_easy_cleanup, (CURL * curl), (curl))
LIBCURL(void, curl_easy_reset, (CURL * curl), (curl))

MIRELO_DEFERRED_DECLARATION(mirelo::curlLibrary(), curl_easy_setopt)
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    va_list arguments;
    va_start(arguments, option);
    const CURLcode result = forwardOption(MIRELO_DEFERRED_REAL(curl_easy_setopt), curl, option, arguments);
    va_end(arguments);
    return result;
}

MIRELO_DEFERRED_DECLARATION(mirelo::curlLibrary(), curl_easy_getinfo)
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    // Every kind of information is written through a pointer.
    va_list arguments;
    va_start(arguments, info);
    const CURLcode result = MIRELO_DEFERRED_REAL(curl_easy_getinfo)(curl, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

LIBCURL(const char*, curl_easy_strerror, (CURLcode code), (code))
LIBCURL(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* text), (list, text))
LIBCURL(void, curl_slist_free_all, (struct curl_slist * list), (list))
LIBCURL(CURLM*, curl_multi_init, (void), ())
LIBCURL(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))

MIRELO_DEFERRED_DECLARATION(mirelo::curlLibrary(), curl_multi_setopt)
CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    va_list arguments;
    va_start(arguments, option);
    const CURLMcode result = forwardOption(MIRELO_DEFERRED_REAL(curl_multi_setopt), multi, option, arguments);
    va_end(arguments);
    return result;
}

LIBCURL(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* curl), (multi, curl))
LIBCURL(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* curl), (multi, curl))
LIBCURL(CURLMcode, curl_multi_assign, (CURLM * multi, curl_socket_t socket, void* data),
        (multi, socket, data))
LIBCURL(CURLMcode, curl_multi_socket_action, (CURLM * multi, curl_socket_t socket, int events, int* running),
        (multi, socket, events, running))
LIBCURL(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* left), (multi, left))

} // extern "C"
