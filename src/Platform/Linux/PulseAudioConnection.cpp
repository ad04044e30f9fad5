/*
 * Keeps one PulseAudio context on a threaded main loop started by the constructor. readyContext(),
 * called with Locker held, returns the current context while it is ready. Otherwise it drops the
 * context and connects again, waiting on the loop until the state callback or a two-second timer
 * signals. dropContext() detaches the state callback before disconnecting, and the destructor
 * drops the context under the lock before stopping the loop. Failures are logged once until a
 * connection succeeds again.
 */
#include "Platform/Linux/PulseAudioConnection.h"

#include "Support/Log.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

namespace mirelo {

namespace {
// Local servers answer within milliseconds.
constexpr pa_usec_t kConnectTimeout = 2 * PA_USEC_PER_SEC;
} // namespace

PulseAudioConnection::PulseAudioConnection(QString applicationName)
    : m_applicationName(std::move(applicationName))
    , m_mainloop(pa_threaded_mainloop_new()) {
    // A loop that fails to start is freed and left null. Every later readyContext() then reports
    // that and returns null, and Locker locks nothing.
    if (m_mainloop != nullptr && pa_threaded_mainloop_start(m_mainloop) < 0) {
        pa_threaded_mainloop_free(m_mainloop);
        m_mainloop = nullptr;
    }
}

PulseAudioConnection::~PulseAudioConnection() {
    if (m_mainloop == nullptr) {
        return;
    }
    {
        // Scoped so the lock is released before the loop is stopped and freed.
        Locker locker(*this);
        dropContext();
    }
    pa_threaded_mainloop_stop(m_mainloop);
    pa_threaded_mainloop_free(m_mainloop);
}

PulseAudioConnection::Locker::Locker(PulseAudioConnection& connection)
    : m_mainloop(connection.m_mainloop) {
    if (m_mainloop != nullptr) {
        pa_threaded_mainloop_lock(m_mainloop);
    }
}

PulseAudioConnection::Locker::~Locker() {
    if (m_mainloop != nullptr) {
        pa_threaded_mainloop_unlock(m_mainloop);
    }
}

pa_context* PulseAudioConnection::readyContext() {
    if (m_mainloop == nullptr) {
        reportUnavailable(QStringLiteral("the PulseAudio main loop could not be started"));
        return nullptr;
    }
    if (m_context != nullptr && pa_context_get_state(m_context) == PA_CONTEXT_READY) {
        return m_context;
    }
    // A context that exists but is not ready, whether failed, terminated or still connecting, is
    // discarded and replaced.
    dropContext();

    const QByteArray name = m_applicationName.toUtf8();
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_mainloop), name.constData());
    if (m_context == nullptr) {
        reportUnavailable(QStringLiteral("no PulseAudio context"));
        return nullptr;
    }
    pa_context_set_state_callback(m_context, &PulseAudioConnection::contextStateChanged, this);
    // With NOAUTOSPAWN, no server is started when none is running; the connection simply fails.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        reportUnavailable(QString::fromUtf8(pa_strerror(pa_context_errno(m_context))));
        dropContext();
        return nullptr;
    }
    // A server that takes the connection but never answers must not hold the main thread.
    m_connectTimedOut = false;
    pa_time_event* deadline = pa_context_rttime_new(m_context, pa_rtclock_now() + kConnectTimeout,
                                                    &PulseAudioConnection::connectTimedOut, this);
    QString failure;
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(m_context);
        if (state == PA_CONTEXT_READY) {
            break;
        }
        if (!PA_CONTEXT_IS_GOOD(state)) {
            failure = QString::fromUtf8(pa_strerror(pa_context_errno(m_context)));
            break;
        }
        if (m_connectTimedOut) {
            failure = QStringLiteral("the sound server did not answer");
            break;
        }
        // The wait releases the lock while it blocks. contextStateChanged and connectTimedOut
        // signal to wake it, and the loop checks the state and the timeout flag again.
        pa_threaded_mainloop_wait(m_mainloop);
    }
    if (deadline != nullptr) {
        // The timer is freed on every outcome, so it cannot fire into a later connection attempt.
        pa_threaded_mainloop_get_api(m_mainloop)->time_free(deadline);
    }
    if (!failure.isEmpty()) {
        reportUnavailable(failure);
        dropContext();
        return nullptr;
    }
    // A success re-arms the once-only log, so the next outage is reported again.
    m_reportedUnavailable = false;
    return m_context;
}

void PulseAudioConnection::contextStateChanged(pa_context* /*context*/, void* userData) {
    auto* self = static_cast<PulseAudioConnection*>(userData);
    pa_threaded_mainloop_signal(self->m_mainloop, 0);
}

void PulseAudioConnection::connectTimedOut(pa_mainloop_api* /*api*/, pa_time_event* /*event*/,
                                           const struct timeval* /*time*/, void* userData) {
    auto* self = static_cast<PulseAudioConnection*>(userData);
    self->m_connectTimedOut = true;
    pa_threaded_mainloop_signal(self->m_mainloop, 0);
}

void PulseAudioConnection::dropContext() {
    if (m_context == nullptr) {
        return;
    }
    // The callback is detached first, so disconnecting cannot signal through a pointer to this
    // object.
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

void PulseAudioConnection::reportUnavailable(const QString& reason) {
    if (m_reportedUnavailable) {
        return;
    }
    m_reportedUnavailable = true;
    logLine(QStringLiteral("⚠️ Audio output unavailable: ") + reason);
}

} // namespace mirelo
