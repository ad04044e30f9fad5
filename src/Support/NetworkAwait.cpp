/*
 * Lets a task co_await a QNetworkReply until it finishes, is deleted or, optionally, has bytes to
 * read; cancelling the wait aborts the reply. Both public functions share one awaiter whose
 * connections are all dropped at the first wake.
 */
#include "Support/NetworkAwait.h"

#include <QPointer>

namespace mirelo {

namespace {

// Shared by both callbacks so either can drop all three connections.
struct Connections {
    QMetaObject::Connection finished;
    QMetaObject::Connection readyRead;
    QMetaObject::Connection destroyed;
    void disconnectAll() {
        QObject::disconnect(finished);
        QObject::disconnect(readyRead);
        QObject::disconnect(destroyed);
    }
};

detail::CallbackAwaiter<void> awaitReply(QNetworkReply* reply, bool wakeOnReadable) {
    auto connections = std::make_shared<Connections>();
    QPointer<QNetworkReply> guarded(reply);
    return awaitCallback<void>(
        [guarded, connections, wakeOnReadable](Resolver<void> resolver) {
            // Resolve at once if the signal awaited may already have gone by.
            if (!guarded || guarded->isFinished() || (wakeOnReadable && guarded->bytesAvailable() > 0)) {
                resolver.resolve();
                return;
            }
            auto wake = [resolver, connections] {
                // Disconnect first so a second signal, such as finished after readyRead, does not
                // resolve twice.
                connections->disconnectAll();
                resolver.resolve();
            };
            connections->finished =
                QObject::connect(guarded.data(), &QNetworkReply::finished, guarded.data(), wake);
            if (wakeOnReadable) {
                connections->readyRead =
                    QObject::connect(guarded.data(), &QNetworkReply::readyRead, guarded.data(), wake);
            }
            // A reply deleted while we wait would otherwise leave the task hanging.
            connections->destroyed = QObject::connect(guarded.data(), &QObject::destroyed, wake);
        },
        [guarded, connections] {
            // Disconnect first, so a finished emitted by abort does not resume a cancelled wait.
            connections->disconnectAll();
            if (guarded) {
                guarded->abort();
            }
        });
}

} // namespace

detail::CallbackAwaiter<void> awaitFinished(QNetworkReply* reply) {
    return awaitReply(reply, false);
}

detail::CallbackAwaiter<void> awaitReadableOrFinished(QNetworkReply* reply) {
    return awaitReply(reply, true);
}

} // namespace mirelo
