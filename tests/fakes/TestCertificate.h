#pragma once

// A throwaway self-signed certificate for 127.0.0.1 and localhost, made with the openssl
// command line in a folder that goes with the object: a loopback server serves it, and a
// client trusts it as its only CA (HttpClient::Options::caFile).

#include <QSslConfiguration>
#include <QString>
#include <QTemporaryDir>

namespace mirelo::fakes {

class TestCertificate {
public:
    TestCertificate();

    // Whether openssl made it; error() says why not.
    bool isValid() const { return m_error.isEmpty(); }
    const QString& error() const { return m_error; }
    // The certificate in PEM form.
    QString pemPath() const { return m_folder.filePath(QStringLiteral("server.pem")); }
    QString keyPath() const { return m_folder.filePath(QStringLiteral("server.key")); }
    // A server's TLS settings with this certificate and its key.
    QSslConfiguration serverConfiguration() const;

private:
    QTemporaryDir m_folder;
    QString m_error;
};

} // namespace mirelo::fakes
