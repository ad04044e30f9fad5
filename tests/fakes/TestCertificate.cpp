/*
 * Makes a self-signed certificate by running the openssl command line in the object's own
 * temporary folder, and records why if that fails; serverConfiguration later loads the two files
 * it wrote. Callers should check isValid before using the paths, since after a failure the files
 * may not exist.
 */
#include "fakes/TestCertificate.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>

namespace mirelo::fakes {

TestCertificate::TestCertificate() {
    if (!m_folder.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    QProcess openssl;
    openssl.setWorkingDirectory(m_folder.path());
    const QStringList arguments{"req",
                                "-x509",
                                "-newkey",
                                "ec",
                                "-pkeyopt",
                                "ec_paramgen_curve:prime256v1",
                                "-nodes",
                                "-days",
                                "2",
                                "-subj",
                                "/CN=127.0.0.1",
                                "-addext",
                                "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                "-keyout",
                                "server.key",
                                "-out",
                                "server.pem"};
    openssl.start(QStringLiteral("openssl"), arguments);
    // A timeout, a crash or a non-zero exit all count as failure; openssl's stderr and QProcess's
    // error text together say why.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl failed: ") +
                  QString::fromLocal8Bit(openssl.readAllStandardError()) + openssl.errorString();
    }
}

QSslConfiguration TestCertificate::serverConfiguration() const {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Loads every certificate in the PEM file, here the single self-signed one, as the chain the
    // server presents.
    configuration.setLocalCertificateChain(QSslCertificate::fromPath(pemPath()));
    QFile keyFile(keyPath());
    if (keyFile.open(QIODevice::ReadOnly)) {
        // Read as an EC key to match -newkey ec above; if the file cannot be opened the
        // configuration carries no key.
        configuration.setPrivateKey(QSslKey(&keyFile, QSsl::Ec));
    }
    // The server does not ask clients for a certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

} // namespace mirelo::fakes
