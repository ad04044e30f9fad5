#pragma once

// Keeps Mirelo to one instance per user: the first launch listens on a local socket in the
// user's runtime folder (accessible to the user only); a later launch hands its URLs to
// it and exits. Lives on the main thread.

#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QUrl>

namespace mirelo {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString name, QObject* parent = nullptr);

    // True when this process is the running instance. Otherwise `urls` were handed to it.
    bool claimOrForward(const QList<QUrl>& urls);

signals:
    // Another launch handed over; `urls` follows when it brought any.
    void launchedAgain();
    void urlsReceived(const QList<QUrl>& urls);

private:
    QString m_name;
    QLocalServer m_server;
};

} // namespace mirelo
