#pragma once

// Waiting for QNetworkReply inside a task. Cancelling the waiting task aborts the reply
// and ends the wait with CancellationError. The caller keeps ownership of the reply.

#include "Support/Task.h"

#include <QNetworkReply>

namespace mirelo {

// Resolves when `reply` has finished (at once if it already has).
detail::CallbackAwaiter<void> awaitFinished(QNetworkReply* reply);

// Resolves when `reply` has bytes to read or has finished (at once if either holds).
detail::CallbackAwaiter<void> awaitReadableOrFinished(QNetworkReply* reply);

} // namespace mirelo
