#include "Support/Task.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace mirelo::detail {

void postToMainThread(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

} // namespace mirelo::detail
