#pragma once

// Keeps Mirelo to one instance per user and display. The first launch holds a lock file and
// listens on a local socket beside it, in the user's runtime folder ($XDG_RUNTIME_DIR, a
// folder only the user can enter); a later launch hands its URLs to that instance and
// exits. Both ends check that the other end runs as the same user before anything is
// handed over: URLs may carry sign-in codes.
// Lives on the main thread. claimOrForward() blocks while it hands URLs over, so the
// running instance it talks to must be another thread or process.

#include <QList>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QUrl>
#include <memory>

namespace mirelo {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        // This process is the running instance (possibly without the channel for later
        // launches, when it could not be set up; that is logged).
        claimed,
        // Another instance of the user runs and has taken the URLs.
        handedOver,
        // Another instance holds the lock but did not take the URLs in time.
        notAnswered,
    };

    // `socketPath`: where the instance listens; its lock file is `socketPath` + ".lock".
    explicit SingleInstance(QString socketPath, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The socket path for the bundle and X display in the user's runtime folder; empty
    // when there is no runtime folder that only the user can enter.
    static QString socketPathFor(const QString& bundleIdentifier, const QString& displayName);

    Outcome claimOrForward(const QList<QUrl>& urls);

    QString socketPath() const { return m_socketPath; }

signals:
    // Another launch handed over; `urls` follows when it brought any.
    void launchedAgain();
    void urlsReceived(const QList<QUrl>& urls);

private:
    Outcome forward(const QList<QUrl>& urls);
    void listen();
    void accept();

    QString m_socketPath;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
};

} // namespace mirelo
