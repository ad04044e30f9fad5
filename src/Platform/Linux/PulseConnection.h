#pragma once

// A client connection to the PulseAudio server with a main-loop thread of its own; the
// Linux audio classes build on it. Created, used and destroyed on one thread; libpulse
// calls its callbacks on the loop thread with the loop lock held.

#include "Platform/AudioFormat.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

struct pa_threaded_mainloop;
struct pa_context;

namespace mirelo {

class PulseConnection {
public:
    struct SourceInfo {
        QByteArray name;
        AudioFormat format;
        bool isMonitor = false;
    };

    // Holds the loop lock while it lives.
    class Lock {
    public:
        explicit Lock(const PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_mainloop;
    };

    // Connects to `serverAddress` (empty: the session's server), waiting at most
    // `timeoutSeconds`. Throws PlatformError.
    PulseConnection(const QString& serverAddress, double timeoutSeconds);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // The capture source called `name` (empty: the default source), or nothing when there
    // is none. Throws PlatformError when the server stops answering.
    std::optional<SourceInfo> findSource(const QString& name);

    pa_threaded_mainloop* mainloop() const { return m_mainloop; }
    pa_context* context() const { return m_context; }
    double timeoutSeconds() const { return m_timeoutSeconds; }

    // With the lock held: waits until `done()` holds, at most the connection's time-out.
    // Callbacks that change what `done()` looks at must call signal(). False on time-out.
    bool waitLocked(const std::function<bool()>& done);
    void signal() const;
    // The text of the context's last error.
    QString lastErrorText() const;

    static const QString errorDomain;

private:
    void connect(const QString& serverAddress);
    void release();

    pa_threaded_mainloop* m_mainloop = nullptr;
    bool m_loopRunning = false;
    pa_context* m_context = nullptr;
    double m_timeoutSeconds;
};

} // namespace mirelo
