/*
 * Owns a PulseAudio threaded main loop, started once on first use, and one context on it.
 * readyContext() replaces that context whenever it is not ready. Callers hold a Lock around calls
 * into the loop. waitLocked() sleeps on the loop's condition and is woken by context state changes
 * or by a deadline timer. Failures come out as PlatformError, or as a single log line through
 * readyContextOrLog().
 */
#include "Platform/Linux/PulseConnection.h"

#include "Platform/Linux/DeferredLibraries.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

namespace mirelo {

const QString PulseConnection::errorDomain = QStringLiteral("MireloAudioInput");

namespace {

// Wakes the thread blocked in pa_threaded_mainloop_wait so it checks the context state again.
void signalLoop(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// Set by the timer callback on the loop thread and read by the waiting thread. Both do so with the
// loop lock held.
struct Deadline {
    pa_threaded_mainloop* mainloop;
    bool passed = false;
};

void deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    pa_threaded_mainloop_signal(deadline->mainloop, 0);
}

} // namespace

PulseConnection::Lock::Lock(const PulseConnection& connection)
    : Lock(connection.mainloop()) {}

// A null loop makes the lock do nothing. That is the case when the library problem check failed or
// the loop could not start.
PulseConnection::Lock::Lock(pa_threaded_mainloop* mainloop)
    : m_mainloop(mainloop) {
    if (m_mainloop != nullptr) {
        pa_threaded_mainloop_lock(m_mainloop);
    }
}

PulseConnection::Lock::~Lock() {
    if (m_mainloop != nullptr) {
        pa_threaded_mainloop_unlock(m_mainloop);
    }
}

PulseConnection::PulseConnection(const QString& serverAddress, double timeoutSeconds)
    : m_serverAddress(serverAddress.toUtf8())
    , m_timeoutSeconds(timeoutSeconds) {}

pa_threaded_mainloop* PulseConnection::mainloop() const {
    // Without a loop every readyContext() fails and says why.
    std::call_once(m_loopStarted, [this] {
        if (const auto problem = pulseLibrary().problem()) {
            m_loopProblem = *problem;
            return;
        }
        m_mainloop = pa_threaded_mainloop_new();
        if (m_mainloop != nullptr && pa_threaded_mainloop_start(m_mainloop) < 0) {
            pa_threaded_mainloop_free(m_mainloop);
            m_mainloop = nullptr;
        }
        if (m_mainloop == nullptr) {
            m_loopProblem = QStringLiteral("couldn't start the sound server's event loop");
        }
    });
    return m_mainloop;
}

PulseConnection::~PulseConnection() {
    if (m_mainloop == nullptr) {
        return;
    }
    {
        Lock lock(*this);
        dropContext();
    }
    pa_threaded_mainloop_stop(m_mainloop);
    pa_threaded_mainloop_free(m_mainloop);
}

pa_context* PulseConnection::readyContext() {
    if (mainloop() == nullptr) {
        throw PlatformError(errorDomain, -1, m_loopProblem);
    }
    // A ready context is reused. One in any other state is dropped and replaced by a fresh
    // connection attempt.
    if (m_context != nullptr && pa_context_get_state(m_context) == PA_CONTEXT_READY) {
        return m_context;
    }
    dropContext();
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_mainloop), "Mirelo");
    if (m_context == nullptr) {
        throw PlatformError(errorDomain, -1, QStringLiteral("couldn't create a sound server connection"));
    }
    pa_context_set_state_callback(m_context, signalLoop, m_mainloop);
    bool ready = false;
    // answered stays true when pa_context_connect fails at once. That case is then reported with
    // the server's error text rather than as a timeout.
    bool answered = true;
    if (pa_context_connect(m_context, m_serverAddress.isEmpty() ? nullptr : m_serverAddress.constData(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        // A server that takes the connection but never answers must not hold the caller.
        answered = waitLocked([&] {
            const auto state = pa_context_get_state(m_context);
            ready = state == PA_CONTEXT_READY;
            return ready || !PA_CONTEXT_IS_GOOD(state);
        });
    }
    if (ready) {
        return m_context;
    }
    // The error text is read before dropContext() frees the context it comes from.
    const QString reason = lastErrorText();
    dropContext();
    if (!answered) {
        throw PlatformError(
            errorDomain, -2,
            QStringLiteral("the sound server did not answer within %1 s").arg(m_timeoutSeconds));
    }
    throw PlatformError(errorDomain, -1, QStringLiteral("couldn't reach the sound server: %1").arg(reason));
}

pa_context* PulseConnection::readyContextOrLog(const QString& logPrefix) {
    try {
        auto* context = readyContext();
        // Success re-arms the log, so the first failure after a recovery is logged again.
        m_reportedUnavailable = false;
        return context;
    } catch (const PlatformError& error) {
        if (!m_reportedUnavailable) {
            m_reportedUnavailable = true;
            logLine(logPrefix + error.localizedDescription());
        }
        return nullptr;
    }
}

void PulseConnection::dropContext() {
    if (m_context == nullptr) {
        return;
    }
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

bool PulseConnection::waitLocked(const std::function<bool()>& done) {
    Deadline deadline{m_mainloop};
    // The timer runs on the context's own loop, so it can fire while this thread waits. With a 2 s
    // timeout, for example, the deadline is now plus 2,000,000 µs. done() is checked before the
    // first wait in case the state is already final.
    pa_time_event* timer = pa_context_rttime_new(
        m_context, pa_rtclock_now() + static_cast<pa_usec_t>(m_timeoutSeconds * PA_USEC_PER_SEC),
        deadlinePassed, &deadline);
    bool finished = done();
    while (!finished && !deadline.passed) {
        pa_threaded_mainloop_wait(m_mainloop);
        finished = done();
    }
    // The timer is freed whether or not it fired, before deadline goes out of scope.
    if (timer != nullptr) {
        pa_threaded_mainloop_get_api(m_mainloop)->time_free(timer);
    }
    return finished;
}

void PulseConnection::signal() const {
    pa_threaded_mainloop_signal(m_mainloop, 0);
}

QString PulseConnection::lastErrorText() const {
    // With no context the reason is empty.
    if (m_context == nullptr) {
        return QString();
    }
    return QString::fromUtf8(pa_strerror(pa_context_errno(m_context)));
}

} // namespace mirelo
