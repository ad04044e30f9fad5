#include "App/SingleInstance.h"

#include <QLocalSocket>

namespace mirelo {

namespace {
constexpr int kConnectTimeoutMs = 1000;
constexpr qint64 kMaxMessageBytes = 64 * 1024;
} // namespace

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent)
    , m_name(std::move(name)) {}

bool SingleInstance::claimOrForward(const QList<QUrl>& urls) {
    QLocalSocket probe;
    probe.connectToServer(m_name);
    if (probe.waitForConnected(kConnectTimeoutMs)) {
        QByteArray message;
        for (const auto& url : urls) {
            message += url.toEncoded() + '\n';
        }
        probe.write(message);
        probe.waitForBytesWritten(kConnectTimeoutMs);
        probe.disconnectFromServer();
        return false;
    }

    // Nobody answers: a stale socket from a crashed instance may be left behind.
    QLocalServer::removeServer(m_name);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(m_name)) {
        // Running without the forwarding channel is better than not running at all.
        return true;
    }
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (auto* socket = m_server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, [this, socket] {
                const auto data = socket->readAll().left(kMaxMessageBytes);
                QList<QUrl> received;
                for (const auto& line : data.split('\n')) {
                    if (!line.isEmpty()) {
                        received.append(QUrl::fromEncoded(line));
                    }
                }
                socket->deleteLater();
                emit launchedAgain();
                if (!received.isEmpty()) {
                    emit urlsReceived(received);
                }
            });
        }
    });
    return true;
}

} // namespace mirelo
