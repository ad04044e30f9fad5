#pragma once

// In-process notifications by name, without payload. Threading: main thread only.

#include <QObject>
#include <QString>
#include <functional>

namespace mirelo {

class NotificationCenter : public QObject {
    Q_OBJECT
public:
    static NotificationCenter& defaultCenter();

    void post(const QString& name);
    // Runs `handler` for every post of `name` while `context` lives; disconnect the
    // returned connection to stop earlier.
    QMetaObject::Connection addObserver(const QString& name, QObject* context, std::function<void()> handler);

signals:
    void posted(const QString& name);
};

} // namespace mirelo
