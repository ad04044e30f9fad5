// Which proxy the environment names for a URL, read as curl reads it.

#include "Support/ProxyEnvironment.h"

#include <QMap>
#include <QTest>

using namespace mirelo;

using Environment = QMap<QByteArray, QByteArray>;
// Registering the map alias lets it be used as a `QTest` data column.
Q_DECLARE_METATYPE(Environment)

class ProxyEnvironmentTests : public QObject {
    Q_OBJECT

private slots:
    void theEnvironmentNamesTheProxy_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<Environment>("environment");
        // "none" for no proxy, "unsupported" when Qt cannot speak to it, else type host:port[ user:password].
        QTest::addColumn<QString>("expected");
        // Shared base: `ws`/`http` targets map to the plain proxy and `wss`/`https` to the secure
        // one, so each row shows which variable was chosen.
        const Environment both{{"http_proxy", "http://plain.example:3128"},
                               {"https_proxy", "http://secure.example:3129"}};
        QTest::newRow("nothing set") << "wss://speech.example/v3/ws" << Environment{} << "none";
        QTest::newRow("ws takes http_proxy")
            << "ws://speech.example/v3/ws" << both << "http plain.example:3128";
        QTest::newRow("wss takes https_proxy")
            << "wss://speech.example/v3/ws" << both << "http secure.example:3129";
        QTest::newRow("https takes https_proxy")
            << "https://api.example/" << both << "http secure.example:3129";
        // A value without a scheme is taken as an HTTP proxy.
        QTest::newRow("HTTPS_PROXY in capitals")
            << "wss://speech.example/" << Environment{{"HTTPS_PROXY", "secure.example:8080"}}
            << "http secure.example:8080";
        QTest::newRow("HTTP_PROXY in capitals is not read (as curl)")
            << "ws://speech.example/" << Environment{{"HTTP_PROXY", "plain.example:8080"}} << "none";
        // A scheme's variable does not fall back to the other scheme's; only `all_proxy` is a
        // fallback.
        QTest::newRow("wss without https_proxy does not take http_proxy")
            << "wss://speech.example/" << Environment{{"http_proxy", "plain.example:8080"}} << "none";
        // Uppercase `ALL_PROXY` is read; `socks5h` still yields a SOCKS5 proxy, and the userinfo
        // becomes user and password.
        QTest::newRow("all_proxy when the scheme's is unset")
            << "wss://speech.example/" << Environment{{"ALL_PROXY", "socks5h://user:pw@tor.example:9050"}}
            << "socks5 tor.example:9050 user:pw";
        QTest::newRow("the scheme's before all_proxy")
            << "wss://speech.example/"
            << Environment{{"all_proxy", "socks5://tor.example"}, {"https_proxy", "secure.example:1"}}
            << "http secure.example:1";
        // A missing port defaults to 1080 even when the proxy URL says `http`.
        QTest::newRow("without a port: 1080")
            << "wss://speech.example/" << Environment{{"https_proxy", "http://secure.example"}}
            << "http secure.example:1080";
        // Proxies Qt cannot speak to produce no result at all, which the test prints as
        // "unsupported".
        QTest::newRow("an https proxy")
            << "wss://speech.example/" << Environment{{"https_proxy", "https://secure.example:443"}}
            << "unsupported";
        QTest::newRow("a socks4 proxy")
            << "wss://speech.example/" << Environment{{"all_proxy", "socks4://s.example"}} << "unsupported";
        // Copies the shared base and adds a `no_proxy` list, so only the exclusion differs between
        // these rows.
        const auto excluded = [&](const char* noProxy) {
            Environment environment = both;
            environment.insert("no_proxy", noProxy);
            return environment;
        };
        QTest::newRow("no_proxy names the host")
            << "wss://speech.example/" << excluded("a.example,speech.example") << "none";
        // Leading spaces and a leading dot are ignored, and a listed domain also covers its
        // subdomains.
        QTest::newRow("no_proxy names its domain")
            << "wss://eu.speech.example/" << excluded(" .speech.example") << "none";
        QTest::newRow("no_proxy names the domain without the dot")
            << "wss://eu.speech.example/" << excluded("speech.example") << "none";
        // Matching falls on whole labels: "myspeech.example" does not end in ".speech.example", so
        // the proxy is kept.
        QTest::newRow("no_proxy: only whole labels")
            << "wss://myspeech.example/" << excluded("speech.example") << "http secure.example:3129";
        QTest::newRow("no_proxy in capitals, any case")
            << "wss://Speech.Example/"
            << Environment{{"https_proxy", "s.example:1"}, {"NO_PROXY", "speech.EXAMPLE"}} << "none";
        QTest::newRow("no_proxy *") << "wss://speech.example/" << excluded("*") << "none";
        // A space separates entries as well as a comma.
        QTest::newRow("no_proxy an address")
            << "ws://127.0.0.1:8080/" << excluded("localhost 127.0.0.1") << "none";
        QTest::newRow("no_proxy another address")
            << "ws://127.0.0.2:8080/" << excluded("127.0.0.1") << "http plain.example:3128";
        QTest::newRow("no_proxy a subnet") << "ws://10.1.2.3/" << excluded("10.0.0.0/8") << "none";
        QTest::newRow("no_proxy an IPv6 address") << "ws://[::1]:80/" << excluded("[::1]") << "none";
        // Loopback gets no implicit exclusion; it is bypassed only when `no_proxy` lists it.
        QTest::newRow("loopback is proxied unless listed")
            << "ws://127.0.0.1:8080/" << both << "http plain.example:3128";
    }
    void theEnvironmentNamesTheProxy() {
        QFETCH(QString, url);
        QFETCH(Environment, environment);
        QFETCH(QString, expected);
        // Variables are read through the lambda from the row's map; an absent name yields an empty
        // `QByteArray`, which counts as unset.
        const auto proxy =
            proxyFromEnvironment(QUrl(url), [&](const char* name) { return environment.value(name); });
        // An empty optional means "unsupported"; a `NoProxy`-typed proxy means "none". Any other
        // proxy is printed as "type host:port".
        QString found = QStringLiteral("unsupported");
        if (proxy && proxy->type() == QNetworkProxy::NoProxy) {
            found = QStringLiteral("none");
        } else if (proxy) {
            found = QStringLiteral("%1 %2:%3")
                        .arg(proxy->type() == QNetworkProxy::HttpProxy     ? QStringLiteral("http")
                             : proxy->type() == QNetworkProxy::Socks5Proxy ? QStringLiteral("socks5")
                                                                           : QStringLiteral("other"),
                             proxy->hostName())
                        .arg(proxy->port());
            // Credentials are appended only when a user was given, matching the rows that carry
            // userinfo.
            if (!proxy->user().isEmpty()) {
                found += QStringLiteral(" %1:%2").arg(proxy->user(), proxy->password());
            }
        }
        QCOMPARE(found, expected);
    }

    // `socks5` leaves name resolution to this side and `socks5h` hands it to the proxy; this shows
    // up as the host-name-lookup capability flag on the returned proxy.
    void socks5ResolvesHereAndSocks5hAtTheProxy() {
        const auto here =
            proxyFromEnvironment(QUrl(QStringLiteral("wss://a.example/")), [](const char* name) {
                return QByteArray(name) == "all_proxy" ? QByteArray("socks5://s.example") : QByteArray();
            });
        const auto there =
            proxyFromEnvironment(QUrl(QStringLiteral("wss://a.example/")), [](const char* name) {
                return QByteArray(name) == "all_proxy" ? QByteArray("socks5h://s.example") : QByteArray();
            });
        QVERIFY(here && there);
        QVERIFY(!here->capabilities().testFlag(QNetworkProxy::HostNameLookupCapability));
        QVERIFY(there->capabilities().testFlag(QNetworkProxy::HostNameLookupCapability));
    }
};

QTEST_GUILESS_MAIN(ProxyEnvironmentTests)
#include "ProxyEnvironmentTests.moc"
