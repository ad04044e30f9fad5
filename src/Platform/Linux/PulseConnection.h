#pragma once

// A client connection to the PulseAudio server with a main-loop thread of its own; the
// Linux audio classes build on it. The loop (and libpulse, opened on first use) starts with
// the first lock; connecting waits on first use and again after the server went away. Any thread, but every
// call into the context or its streams holds Lock; libpulse calls its callbacks on the loop thread with the
// loop lock held.

#include <QByteArray>
#include <QString>
#include <functional>
#include <mutex>

struct pa_threaded_mainloop;
struct pa_context;

namespace mirelo {

class PulseConnection {
public:
    // Holds the loop lock while it lives.
    class Lock {
    public:
        explicit Lock(const PulseConnection& connection);
        // Any threaded loop's lock (null: none).
        explicit Lock(pa_threaded_mainloop* mainloop);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_mainloop;
    };

    // A connection to `serverAddress` (empty: the session's server); each connecting waits
    // at most `timeoutSeconds`.
    PulseConnection(const QString& serverAddress, double timeoutSeconds);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // With the lock held: the ready context, connecting first when there is none or the
    // server went away. Throws PlatformError.
    pa_context* readyContext();
    // Like readyContext(), but a failure is logged as "<logPrefix><reason>" and gives null;
    // logged once, until a connection succeeds again.
    pa_context* readyContextOrLog(const QString& logPrefix);

    // The loop, started on the first call; null when it cannot be (readyContext() says why).
    pa_threaded_mainloop* mainloop() const;
    double timeoutSeconds() const { return m_timeoutSeconds; }

    // With the lock held: waits until `done()` holds, at most the connection's time-out.
    // Callbacks that change what `done()` looks at must call signal(). False on time-out.
    bool waitLocked(const std::function<bool()>& done);
    void signal() const;
    // The text of the context's last error.
    QString lastErrorText() const;
    // The context readyContext() gave last, or null.
    pa_context* context() const { return m_context; }

    static const QString errorDomain;

private:
    void dropContext();

    QByteArray m_serverAddress;
    double m_timeoutSeconds;
    mutable std::once_flag m_loopStarted;
    mutable pa_threaded_mainloop* m_mainloop = nullptr;
    mutable QString m_loopProblem;
    pa_context* m_context = nullptr;
    bool m_reportedUnavailable = false;
};

} // namespace mirelo
