/*
 * Support for tasks: recognizing cancellation, posting to the main thread, ending a task from
 * outside, and logging a task's failure under its label.
 */
#include "Support/Task.h"

#include "Support/BoundedText.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace mirelo {

bool isCancellation(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

namespace detail {

void postToMainThread(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    // Without an application there is no loop to queue on, so fn runs at once on the caller's
    // thread.
    if (app == nullptr) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

void endTask(const std::shared_ptr<TaskStateBase>& state) {
    if (!state || state->finished) {
        return;
    }
    // A running task keeps its frame. It is only marked ended and its cancellation requested,
    // once, however often endTask() is called.
    if (!state->suspended) {
        if (!state->ended) {
            state->ended = true;
            state->cancellation.requestCancellation();
        }
        return;
    }
    state->ended = true;
    state->suspended = false;
    // A suspended task ends here: its frame is taken out of the state, then destroyed, and the
    // task finishes with CancellationError.
    auto frame = std::exchange(state->frame, {});
    frame.destroy();
    state->cancellation.requestCancellation();
    state->error = std::make_exception_ptr(CancellationError());
    state->finish();
}

void logDetachedFailure(const QString& label, const std::exception_ptr& error) {
    logLine(QStringLiteral("⚠️ %1 failed: %2").arg(label, boundedText(describeError(error))));
}

} // namespace detail

} // namespace mirelo
