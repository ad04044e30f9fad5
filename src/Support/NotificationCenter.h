#pragma once

// In-process notifications by name, without payload. The application makes one and hands
// it to whoever posts or observes. Threading: main thread only.

#include <QObject>
#include <QString>
#include <functional>

namespace mirelo {

class NotificationCenter : public QObject {
    Q_OBJECT
public:
    void post(const QString& name);
    // Runs `handler` for every post of `name` while `context` lives; disconnect the
    // returned connection to stop earlier.
    QMetaObject::Connection addObserver(const QString& name, QObject* context, std::function<void()> handler);

signals:
    void posted(const QString& name);
};

} // namespace mirelo
