#pragma once

// The proxy a connection to a URL should use, read from the environment the way curl reads it
// (the HTTP client gets the same from libcurl), for the sockets that do not go through it,
// such as the streaming WebSocket: a ws or http URL takes http_proxy (lower case only, as
// curl), a wss or https URL https_proxy or HTTPS_PROXY, and either falls back to all_proxy or
// ALL_PROXY; no_proxy or NO_PROXY lists hosts that connect directly ("*" for all; a name
// covers its subdomains; an address may carry a /prefix). A proxy written without a scheme
// is an HTTP proxy; Qt speaks HTTP (CONNECT) and SOCKS5 to a proxy, nothing else.
// Reads the environment at each call; may be called from any thread.

#include <QByteArray>
#include <QNetworkProxy>
#include <QUrl>
#include <functional>
#include <optional>

namespace mirelo {

using EnvironmentLookup = std::function<QByteArray(const char* name)>;

// NoProxy when none applies; nothing when the variable names a proxy Qt cannot speak to
// (an https:// or socks4 proxy), which the caller must not bypass.
std::optional<QNetworkProxy> proxyFromEnvironment(const QUrl& url,
                                                  const EnvironmentLookup& environment = qgetenv);

} // namespace mirelo
