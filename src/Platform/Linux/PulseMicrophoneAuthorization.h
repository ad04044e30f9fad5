#pragma once

// Microphone and speech-recognition authorization on this desktop, where no system dialog
// exists: the microphone counts as authorized while the sound server answers and has a
// capture source that is not a monitor of an output; speech recognition while the
// recogniser's model is installed. Anything else is denied, never "not determined", and a
// request only looks again. Lives on the main thread. The microphone's state is learnt
// from the server's notices about sources, on the sound loop's thread, and kept: a check
// answers from it without asking the server. Watching (and libpulse, opened on first use)
// starts with startWatching() or the first check, whichever comes first. Only the first check
// may wait, at most about a second, for the first answer; after the server went away a check
// starts connecting again, without waiting. Nothing is called back after destruction.

#include "Platform/MicrophoneAuthorization.h"

#include <QString>
#include <memory>

namespace mirelo {

class PulseMicrophoneAuthorization final : public MicrophoneAuthorization {
public:
    // The PocketSphinx model the on-device recogniser uses: the current locale's where one
    // is installed, else en-US's.
    static QString defaultSpeechModelDirectory();

    // Empty names mean the server's default source and the session's server.
    explicit PulseMicrophoneAuthorization(QString sourceName = {}, QString serverAddress = {},
                                          QString speechModelDirectory = defaultSpeechModelDirectory());
    ~PulseMicrophoneAuthorization() override;

    // Starts watching the server's sources now, so that the first check finds its answer
    // ready. Until this or a check, nothing of the sound server is loaded or asked.
    void startWatching();

    AuthorizationStatus microphoneStatus() const override;
    Task<bool> requestMicrophoneAccess() override;
    AuthorizationStatus speechRecognitionStatus() const override;
    Task<AuthorizationStatus> requestSpeechRecognitionAuthorization() override;

private:
    struct SourceWatch;
    SourceWatch& watch() const;

    QString m_sourceName;
    QString m_serverAddress;
    QString m_speechModelDirectory;
    mutable std::unique_ptr<SourceWatch> m_watch;
};

} // namespace mirelo
