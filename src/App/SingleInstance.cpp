/*
 * Gives one process per user and display a lock file and a local socket beside it, and turns each
 * later launch into a client that sends its URLs there. claimOrForward() tries the lock without
 * waiting. The winner calls listen(), and accept() then reads each same-user connection's URLs up
 * to a blank line, answers with kHandedOver and emits the signals. A loser calls forward(), which
 * connects with retries, checks the peer's user, writes its message and waits for that exact
 * answer.
 */
#include "App/SingleInstance.h"

#include "Support/Log.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <sys/socket.h>
#include <unistd.h>

namespace mirelo {

namespace {

// Bounds each single wait in forward(): connecting, writing, and each read of the answer.
constexpr int kAnswerTimeoutMs = 5000;
// A launch that finds the lock taken gives the instance holding it this long to listen.
constexpr int kConnectAttempts = 50;
// Pause between connection attempts: 50 attempts give the lock holder at least 50 × 100 ms = 5 s,
// and more when connection attempts time out.
constexpr int kConnectRetryMs = 100;
// A connection whose data passes 64 KiB without the closing blank line is aborted unanswered.
constexpr qint64 kMaxMessageBytes = 64 * 1024;
// The message is one URL per line and an empty line; the instance answers this.
const QByteArray kHandedOver = QByteArrayLiteral("handed over\n");

// Whether the process at the other end of a connected local socket runs as this user.
bool isSameUser(qintptr descriptor) {
    // SO_PEERCRED fills in the peer's uid; a negative descriptor or a failing getsockopt counts as
    // another user.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return descriptor >= 0 &&
           ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == ::geteuid();
}

// Whether only this user can enter `folder`.
bool isPrivateFolder(const QString& folder) {
    const QFileInfo info(folder);
    constexpr auto othersAccess = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                  QFile::WriteOther | QFile::ExeOther;
    // A symbolic link is refused, as is any group or other permission bit: mode 0700 passes, 0750
    // fails.
    return info.isDir() && !info.isSymLink() && info.ownerId() == ::geteuid() &&
           (info.permissions() & othersAccess) == 0;
}

} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
    m_server.close();
}

QString SingleInstance::socketPathFor(const QString& bundleIdentifier, const QString& displayName) {
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty() || !isPrivateFolder(runtime)) {
        return QString();
    }
    QString display = displayName;
    for (QChar& c : display) {
        // The display name goes into a file name, so every character but letters, digits and dots
        // becomes an underscore: ":0" gives "_0", and the path ends in
        // "<bundle>.display_0.socket".
        if (!c.isLetterOrNumber() && c != u'.') {
            c = u'_';
        }
    }
    return QDir(runtime).filePath(bundleIdentifier + QStringLiteral(".display") + display +
                                  QStringLiteral(".socket"));
}

SingleInstance::Outcome SingleInstance::claimOrForward(const QList<QUrl>& urls) {
    if (m_socketPath.isEmpty()) {
        logLine(QStringLiteral("⚠️ Mirelo: no runtime folder of this user alone; later launches start "
                               "instances of their own"));
        return Outcome::claimed;
    }
    m_lock = std::make_unique<QLockFile>(m_socketPath + QStringLiteral(".lock"));
    // Held for the whole run: only a holder that is gone makes it stale.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0)) {
        listen();
        return Outcome::claimed;
    }
    const bool heldByAnother = m_lock->error() == QLockFile::LockFailedError;
    m_lock.reset();
    // Any other lock error, such as no permission, does not mean an instance runs, so this process
    // goes on without the channel.
    if (!heldByAnother) {
        logLine(QStringLiteral("⚠️ Mirelo: cannot create the lock beside %1; later launches start "
                               "instances of their own")
                    .arg(m_socketPath));
        return Outcome::claimed;
    }
    return forward(urls);
}

SingleInstance::Outcome SingleInstance::forward(const QList<QUrl>& urls) {
    QLocalSocket socket;
    for (int attempt = 1;; ++attempt) {
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(kAnswerTimeoutMs)) {
            break;
        }
        if (attempt == kConnectAttempts) {
            return Outcome::notAnswered;
        }
        QThread::msleep(kConnectRetryMs);
    }
    if (!isSameUser(socket.socketDescriptor())) {
        // Nothing goes to a process of someone else, and it does not keep this user's
        // program from starting.
        socket.abort();
        logLine(QStringLiteral("⚠️ Mirelo: the instance socket %1 belongs to another user; nothing was "
                               "handed over")
                    .arg(m_socketPath));
        return Outcome::claimed;
    }
    // URLs a and b become "a\nb\n\n"; no URLs become a lone "\n", which the listener reads as an
    // empty list.
    QByteArray message;
    for (const auto& url : urls) {
        message += url.toEncoded() + '\n';
    }
    message += '\n';
    socket.write(message);
    socket.waitForBytesWritten(kAnswerTimeoutMs);
    QByteArray answer;
    // Reading stops at the first newline, once the answer is as long as the expected 12 bytes, or
    // on a timeout; anything but the exact text counts as notAnswered.
    while (!answer.contains('\n') && answer.size() < kHandedOver.size() &&
           socket.waitForReadyRead(kAnswerTimeoutMs)) {
        answer += socket.readAll();
    }
    socket.abort();
    return answer == kHandedOver ? Outcome::handedOver : Outcome::notAnswered;
}

void SingleInstance::listen() {
    // The lock is ours, so a socket found here is left over from an instance that crashed.
    QLocalServer::removeServer(m_socketPath);
    // UserAccessOption limits the socket file to this user; accept() still checks each peer's uid.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(m_socketPath)) {
        // Running without the channel is better than not running at all.
        logLine(
            QStringLiteral("⚠️ Mirelo: cannot listen on %1 (%2); later launches cannot hand their URLs "
                           "over")
                .arg(m_socketPath, m_server.errorString()));
        return;
    }
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!isSameUser(socket->socketDescriptor())) {
            logLine(QStringLiteral("⚠️ Mirelo: refused URLs from a process of another user"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto received = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, received] {
            if (socket->state() != QLocalSocket::ConnectedState) {
                return;
            }
            *received += socket->readAll();
            // A leading newline is the empty message (end 0); otherwise the message ends at the
            // first blank line: for "a\nb\n\n" end is 3, and left(3) splits into a and b.
            const qsizetype end = received->startsWith('\n') ? 0 : received->indexOf("\n\n");
            if (end < 0) {
                if (received->size() > kMaxMessageBytes) {
                    socket->abort();
                    socket->deleteLater();
                }
                return;
            }
            QList<QUrl> urls;
            for (const auto& line : received->left(end).split('\n')) {
                if (!line.isEmpty()) {
                    urls.append(QUrl::fromEncoded(line));
                }
            }
            socket->write(kHandedOver);
            socket->disconnectFromServer();
            emit launchedAgain();
            if (!urls.isEmpty()) {
                emit urlsReceived(urls);
            }
        });
    }
}

} // namespace mirelo
