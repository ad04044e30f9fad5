// The part of libcurl's interface that HttpClient calls, defined here and forwarded to libcurl
// opened on first use (curlLibrary()). The program is not linked with libcurl: it and the two
// dozen libraries it brings (TLS, Kerberos, LDAP, SSH...) are loaded at the first request,
// after the tray icon is up, instead of before main(). The declarations are curl.h's, so a
// signature that does not match is a compile error.

#include "Support/CurlEntryPoints.h"

#include <cstdarg>
#include <curl/curl.h>

namespace mirelo {

DeferredLibrary& curlLibrary() {
    static DeferredLibrary library("libcurl.so.4");
    return library;
}

} // namespace mirelo

// `real` is libcurl's own `name`.
#define MIRELO_CURL_FUNCTION(name)                                                                         \
    static const auto real = reinterpret_cast<decltype(&name)>(mirelo::curlLibrary().symbol(#name))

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

CURLcode curl_global_init(long flags) {
    MIRELO_CURL_FUNCTION(curl_global_init);
    return real(flags);
}

void curl_global_cleanup(void) {
    MIRELO_CURL_FUNCTION(curl_global_cleanup);
    real();
}

CURL* curl_easy_init(void) {
    MIRELO_CURL_FUNCTION(curl_easy_init);
    return real();
}

void curl_easy_cleanup(CURL* curl) {
    MIRELO_CURL_FUNCTION(curl_easy_cleanup);
    real(curl);
}

void curl_easy_reset(CURL* curl) {
    MIRELO_CURL_FUNCTION(curl_easy_reset);
    real(curl);
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    MIRELO_CURL_FUNCTION(curl_easy_setopt);
    va_list arguments;
    va_start(arguments, option);
    const CURLcode result = forwardOption(real, curl, option, arguments);
    va_end(arguments);
    return result;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    MIRELO_CURL_FUNCTION(curl_easy_getinfo);
    // Every kind of information is written through a pointer.
    va_list arguments;
    va_start(arguments, info);
    const CURLcode result = real(curl, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

const char* curl_easy_strerror(CURLcode code) {
    MIRELO_CURL_FUNCTION(curl_easy_strerror);
    return real(code);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    MIRELO_CURL_FUNCTION(curl_slist_append);
    return real(list, text);
}

void curl_slist_free_all(struct curl_slist* list) {
    MIRELO_CURL_FUNCTION(curl_slist_free_all);
    real(list);
}

CURLM* curl_multi_init(void) {
    MIRELO_CURL_FUNCTION(curl_multi_init);
    return real();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    MIRELO_CURL_FUNCTION(curl_multi_cleanup);
    return real(multi);
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    MIRELO_CURL_FUNCTION(curl_multi_setopt);
    va_list arguments;
    va_start(arguments, option);
    const CURLMcode result = forwardOption(real, multi, option, arguments);
    va_end(arguments);
    return result;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
    MIRELO_CURL_FUNCTION(curl_multi_add_handle);
    return real(multi, curl);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
    MIRELO_CURL_FUNCTION(curl_multi_remove_handle);
    return real(multi, curl);
}

CURLMcode curl_multi_assign(CURLM* multi, curl_socket_t socket, void* data) {
    MIRELO_CURL_FUNCTION(curl_multi_assign);
    return real(multi, socket, data);
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running) {
    MIRELO_CURL_FUNCTION(curl_multi_socket_action);
    return real(multi, socket, events, running);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    MIRELO_CURL_FUNCTION(curl_multi_info_read);
    return real(multi, left);
}

} // extern "C"
