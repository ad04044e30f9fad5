/*
 * Picks the proxy for a URL from environment variables read through an injected lookup.
 * proxyFromEnvironment() chooses the variable by the URL's scheme and falls back to the all-proxy
 * pair. It then checks the host against the no-proxy list with isExcluded() and isCoveredBy(), and
 * only after that parses the proxy URL into a QNetworkProxy.
 */
#include "Support/ProxyEnvironment.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace mirelo {

namespace {

QByteArray firstSet(const EnvironmentLookup& environment, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        // Trimmed, so a variable holding only whitespace counts as unset and the next name is
        // tried.
        const QByteArray value = environment(name).trimmed();
        if (!value.isEmpty()) {
            return value;
        }
    }
    return {};
}

bool isCoveredBy(const QString& host, QString entry) {
    // A bracketed IPv6 entry such as "[::1]" is compared without its brackets.
    if (entry.startsWith(QLatin1Char('[')) && entry.endsWith(QLatin1Char(']'))) {
        entry = entry.mid(1, entry.size() - 2);
    }
    const QHostAddress address(host);
    if (!address.isNull()) {
        const auto subnet = QHostAddress::parseSubnet(entry);
        if (entry.contains(QLatin1Char('/')) && subnet.second >= 0) {
            return address.isInSubnet(subnet);
        }
        return QHostAddress(entry) == address;
    }
    // Names match by suffix: ".example.com" and "example.com" both cover "example.com" and
    // "api.example.com" but not "badexample.com"; an entry of only dots covers nothing.
    while (entry.startsWith(QLatin1Char('.'))) {
        entry.remove(0, 1);
    }
    if (entry.isEmpty()) {
        return false;
    }
    QString name = host;
    if (name.endsWith(QLatin1Char('.'))) {
        name.chop(1);
    }
    return name.compare(entry, Qt::CaseInsensitive) == 0 ||
           name.endsWith(QLatin1Char('.') + entry, Qt::CaseInsensitive);
}

bool isExcluded(const QString& host, const QByteArray& noProxy) {
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    const QStringList entries = QString::fromUtf8(noProxy).split(separators, Qt::SkipEmptyParts);
    for (const QString& entry : entries) {
        if (entry == QLatin1String("*") || isCoveredBy(host, entry)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<QNetworkProxy> proxyFromEnvironment(const QUrl& url, const EnvironmentLookup& environment) {
    const QString scheme = url.scheme().toLower();
    const bool secure = scheme == QLatin1String("wss") || scheme == QLatin1String("https");
    QByteArray proxy = secure ? firstSet(environment, {"https_proxy", "HTTPS_PROXY"})
                              : firstSet(environment, {"http_proxy"});
    if (proxy.isEmpty()) {
        proxy = firstSet(environment, {"all_proxy", "ALL_PROXY"});
    }
    // Exclusion is checked before the proxy is parsed, so an excluded host connects directly even
    // when the variable names a proxy Qt cannot use.
    if (proxy.isEmpty() || isExcluded(url.host(), firstSet(environment, {"no_proxy", "NO_PROXY"}))) {
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    if (!proxy.contains("://")) {
        proxy.prepend("http://");
    }
    const QUrl proxyURL = QUrl::fromEncoded(proxy);
    const QString proxyScheme = proxyURL.scheme().toLower();
    const bool http = proxyScheme == QLatin1String("http");
    const bool socks = proxyScheme == QLatin1String("socks5") || proxyScheme == QLatin1String("socks5h");
    if ((!http && !socks) || !proxyURL.isValid() || proxyURL.host().isEmpty()) {
        return std::nullopt;
    }
    // 1080 is curl's port for a proxy written without one, whatever its kind.
    QNetworkProxy result(http ? QNetworkProxy::HttpProxy : QNetworkProxy::Socks5Proxy, proxyURL.host(),
                         quint16(proxyURL.port(1080)), proxyURL.userName(), proxyURL.password());
    if (proxyScheme == QLatin1String("socks5")) {
        // socks5 resolves the name here, socks5h lets the proxy resolve it.
        result.setCapabilities(result.capabilities() & ~QNetworkProxy::HostNameLookupCapability);
    }
    return result;
}

} // namespace mirelo
