#pragma once

// One connection to the PulseAudio server (the server of PULSE_SERVER, else the user's),
// run by a threaded main loop. Every stream of the program's audio output is made on it.
// Connecting is lazy and is tried again after the server went away.
// Threading: any thread, but every call into the context or its streams must hold Locker;
// stream callbacks run on the loop's thread with the lock held.

#include <QString>

struct pa_context;
struct pa_mainloop_api;
struct pa_threaded_mainloop;
struct pa_time_event;
struct timeval;

namespace mirelo {

class PulseAudioConnection {
public:
    explicit PulseAudioConnection(QString applicationName);
    ~PulseAudioConnection();
    PulseAudioConnection(const PulseAudioConnection&) = delete;
    PulseAudioConnection& operator=(const PulseAudioConnection&) = delete;

    class Locker {
    public:
        explicit Locker(PulseAudioConnection& connection);
        ~Locker();
        Locker(const Locker&) = delete;
        Locker& operator=(const Locker&) = delete;

    private:
        pa_threaded_mainloop* m_mainloop;
    };

    // The ready context, connecting first when needed (waiting 2 s at most); null when the
    // server cannot be reached (logged once, until a connection succeeds again). The
    // caller holds Locker.
    pa_context* readyContext();

private:
    static void contextStateChanged(pa_context* context, void* userData);
    static void connectTimedOut(pa_mainloop_api* api, pa_time_event* event, const struct timeval* time,
                                void* userData);
    void dropContext();
    void reportUnavailable(const QString& reason);

    QString m_applicationName;
    pa_threaded_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;
    bool m_reportedUnavailable = false;
    bool m_connectTimedOut = false; // set on the loop thread, read under the lock
};

} // namespace mirelo
