/*
 * Decides microphone authorization by watching a PulseAudio source through a threaded loop and
 * context that SourceWatch owns itself, apart from any PulseConnection. Once the context is ready,
 * it subscribes to source and server events and looks the named source up again on each one; each
 * lookup's result becomes the stored status. The outer class creates the watch on first need and
 * reads status() from it, which reconnects after failure and waits at most once. Speech
 * recognition counts as authorized only while a PocketSphinx model is found in the configured
 * directory, and both requests just repeat the checks.
 */
#include "Platform/Linux/PulseMicrophoneAuthorization.h"

#include "Platform/Linux/DeferredLibraries.h"
#include "Platform/Linux/PocketSphinxModel.h"
#include "Platform/Linux/PulseConnection.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"

#include <QDir>
#include <pulse/pulseaudio.h>

namespace mirelo {

namespace {
// Bounds only the first status() wait. After it, hasAnswered stays true, so later checks answer
// from `current` at once.
constexpr double firstAnswerTimeoutSeconds = 1.0;
}

// Everything here but construction, destruction and status() runs on the loop thread, with
// the loop lock held.
struct PulseMicrophoneAuthorization::SourceWatch {
    // An empty source name becomes "@DEFAULT_SOURCE@", libpulse's name for the server's default
    // source, so the lookup follows whichever source is default at the time.
    SourceWatch(const QString& server, const QString& source)
        : serverAddress(server.toUtf8())
        , sourceName(source.isEmpty() ? QByteArrayLiteral("@DEFAULT_SOURCE@") : source.toUtf8()) {
        // Without the library the microphone stays denied.
        if (const auto problem = pulseLibrary().problem()) {
            logLine(QStringLiteral("⚠️ Microphone unavailable: ") + *problem);
            // Returning here leaves mainloop null, which status() and the destructor treat as "no
            // watch": always denied, nothing to tear down.
            return;
        }
        mainloop = pa_threaded_mainloop_new();
        // A loop that was created but could not start is freed and nulled, ending in the same
        // state as a missing library.
        if (mainloop != nullptr && pa_threaded_mainloop_start(mainloop) < 0) {
            pa_threaded_mainloop_free(mainloop);
            mainloop = nullptr;
        }
        if (mainloop != nullptr) {
            // The loop thread is already running and may call back as soon as the context exists,
            // so connect() needs the loop lock.
            PulseConnection::Lock lock(mainloop);
            connect();
        }
    }

    ~SourceWatch() {
        if (mainloop == nullptr) {
            return;
        }
        {
            PulseConnection::Lock lock(mainloop);
            // The context and its callbacks go first, under the lock, so no callback into this
            // watch runs afterwards. The block ends the lock before the loop is stopped and freed.
            dropContext();
        }
        pa_threaded_mainloop_stop(mainloop);
        pa_threaded_mainloop_free(mainloop);
    }

    AuthorizationStatus status() {
        if (mainloop == nullptr) {
            return AuthorizationStatus::denied;
        }
        PulseConnection::Lock lock(mainloop);
        // PA_CONTEXT_IS_GOOD is false only for a failed or terminated context, which is then
        // replaced. Because hasAnswered is already set after the first check, nothing waits for
        // the new answer and this call returns the stored one.
        if (context == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
            connect();
        }
        if (!hasAnswered && context != nullptr) {
            PulseConnection::waitLocked(mainloop, context, firstAnswerTimeoutSeconds,
                                        [this] { return hasAnswered; });
            // Set even when the wait times out, so no later check waits. A first check that timed
            // out returns the initial denied, because answer() never ran.
            hasAnswered = true;
        }
        return current;
    }

    // Starts connecting; the state callback takes it from there.
    void connect() {
        // Any previous context is torn down first, so its callbacks cannot write into this watch
        // alongside the new one.
        dropContext();
        context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "Mirelo");
        if (context == nullptr) {
            answer(AuthorizationStatus::denied);
            return;
        }
        // The state callback is set before connecting, so no state change of this context is
        // missed.
        pa_context_set_state_callback(context, stateChanged, this);
        // PA_CONTEXT_NOAUTOSPAWN keeps libpulse from starting a server when none runs. A null
        // address means the session's default server.
        if (pa_context_connect(context, serverAddress.isEmpty() ? nullptr : serverAddress.constData(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            dropContext();
            answer(AuthorizationStatus::denied);
        }
    }

    void dropContext() {
        if (context == nullptr) {
            return;
        }
        // Clearing the callbacks before disconnecting keeps the resulting terminated state from
        // reaching stateChanged and overwriting the stored answer with denied.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    void answer(AuthorizationStatus status) {
        current = status;
        hasAnswered = true;
        // The signal wakes a status() blocked in its wait. A zero wait_for_accept means the loop
        // thread does not block until that waiter has run.
        pa_threaded_mainloop_signal(mainloop, 0);
    }

    void lookUpSource() {
        if (pa_operation* operation = pa_context_get_source_info_by_name(context, sourceName.constData(),
                                                                         sourceInfoArrived, this)) {
            // The operation is released at once; its result comes back only through
            // sourceInfoArrived with this watch as userdata.
            pa_operation_unref(operation);
        }
    }

    static void stateChanged(pa_context* context, void* userdata) {
        auto* watch = static_cast<SourceWatch*>(userdata);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            // The subscribe callback is installed before subscribing, so the first event already
            // finds it.
            pa_context_set_subscribe_callback(context, sourcesChanged, watch);
            // A new default source is a server change.
            if (pa_operation* operation =
                    pa_context_subscribe(context,
                                         static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                                             PA_SUBSCRIPTION_MASK_SERVER),
                                         nullptr, nullptr)) {
                pa_operation_unref(operation);
            }
            watch->lookUpSource();
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            watch->answer(AuthorizationStatus::denied);
        }
    }

    // The event type and index are ignored: any source or server event repeats the lookup of the
    // one watched source.
    static void sourcesChanged(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
        static_cast<SourceWatch*>(userdata)->lookUpSource();
    }

    // Lookups are answered in order: each ends with a call with `eol` set (negative when
    // there is no such source).
    static void sourceInfoArrived(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* watch = static_cast<SourceWatch*>(userdata);
        // Example: a real microphone arrives once with eol 0 and monitor_of_sink equal to
        // PA_INVALID_INDEX, then with eol 1, giving authorized. A sink's monitor leaves
        // foundCapture false, giving denied. A missing source ends with a negative eol, also
        // giving denied.
        if (eol == 0 && info != nullptr) {
            watch->foundCapture = info->monitor_of_sink == PA_INVALID_INDEX;
            return;
        }
        watch->answer(eol > 0 && watch->foundCapture ? AuthorizationStatus::authorized
                                                     : AuthorizationStatus::denied);
        // Reset so the next lookup starts from "nothing found".
        watch->foundCapture = false;
    }

    const QByteArray serverAddress;
    const QByteArray sourceName;
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    AuthorizationStatus current = AuthorizationStatus::denied;
    bool hasAnswered = false;
    bool foundCapture = false;
};

QString PulseMicrophoneAuthorization::defaultSpeechModelDirectory() {
    // The model the on-device recogniser would choose: the current locale's, else en-US.
    const QString root = PocketSphinxModel::defaultRoot();
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    for (const QLocale& locale : {QLocale(), english}) {
        if (const auto model = PocketSphinxModel::forLocale(root, locale)) {
            return model->directory;
        }
    }
    // When neither locale has an installed model, the en-us path under the root is still returned,
    // so speechRecognitionStatus() reports denied until a model is placed there.
    return QDir(root).filePath(QStringLiteral("en-us"));
}

PulseMicrophoneAuthorization::PulseMicrophoneAuthorization(QString sourceName, QString serverAddress,
                                                           QString speechModelDirectory)
    : m_sourceName(std::move(sourceName))
    , m_serverAddress(std::move(serverAddress))
    , m_speechModelDirectory(std::move(speechModelDirectory)) {}

PulseMicrophoneAuthorization::~PulseMicrophoneAuthorization() = default;

void PulseMicrophoneAuthorization::startWatching() {
    watch();
}

// Creating the watch loads libpulse and starts its loop. `const` methods can do this because
// m_watch is mutable.
PulseMicrophoneAuthorization::SourceWatch& PulseMicrophoneAuthorization::watch() const {
    if (!m_watch) {
        m_watch = std::make_unique<SourceWatch>(m_serverAddress, m_sourceName);
    }
    return *m_watch;
}

AuthorizationStatus PulseMicrophoneAuthorization::microphoneStatus() const {
    return watch().status();
}

Task<bool> PulseMicrophoneAuthorization::requestMicrophoneAccess() {
    // No prompt exists: the request is just a fresh check.
    co_return microphoneStatus() == AuthorizationStatus::authorized;
}

AuthorizationStatus PulseMicrophoneAuthorization::speechRecognitionStatus() const {
    // Checked on each call, so a model installed later is picked up without restarting.
    return PocketSphinxModel::inDirectory(m_speechModelDirectory) ? AuthorizationStatus::authorized
                                                                  : AuthorizationStatus::denied;
}

Task<AuthorizationStatus> PulseMicrophoneAuthorization::requestSpeechRecognitionAuthorization() {
    co_return speechRecognitionStatus();
}

} // namespace mirelo
