#pragma once

// A speech-to-text back end. Exactly one is chosen when the dictation manager is created
// (see TranscriptionProviderChoice.h) and serves the whole run.
// Lives on the main thread. The callbacks handed to startStreamingSession() may be called
// on any thread and may outlive the caller: they must be safe to call after it is gone.

#include "Support/Task.h"
#include "Voice/DovanStreamingTranscriptionSession.h"

#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace mirelo {

class DovanTranscriptionProvider {
public:
    using TextCallback = std::function<void(const QString&)>;
    using ErrorCallback = std::function<void(std::exception_ptr)>;

    virtual ~DovanTranscriptionProvider() = default;

    virtual QString displayName() const = 0;
    // True when the speech-recognition authorization must be obtained before recording.
    virtual bool requiresSpeechRecognitionPermission() const = 0;
    virtual bool isConfigured() const = 0;
    virtual std::optional<QString> unavailableExplanation() const = 0;

    // Opens one recording's transcription; when it returns, the session accepts audio.
    // Throws when no session could be opened. `keyterms` are vocabulary hints;
    // `onTranscriptUpdate` gets the whole transcript so far, `onFinalTranscriptReady` the
    // final one (possibly empty, at most once), `onError` a failure of the session.
    virtual Task<std::shared_ptr<DovanStreamingTranscriptionSession>>
    startStreamingSession(QStringList keyterms, TextCallback onTranscriptUpdate,
                          TextCallback onFinalTranscriptReady, ErrorCallback onError) = 0;
};

} // namespace mirelo
