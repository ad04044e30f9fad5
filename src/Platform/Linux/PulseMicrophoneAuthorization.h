#pragma once

// Microphone and speech-recognition authorization on this desktop, where no system dialog
// exists: the microphone counts as authorized while the sound server answers and has a
// capture source that is not a monitor of an output; speech recognition while the
// recogniser's model is installed. Anything else is denied, never "not determined", and a
// request only looks again. Lives on the main thread; each microphone check asks the server
// over one kept connection (made again after the server went away) and returns within
// about a second.

#include "Platform/MicrophoneAuthorization.h"

#include <QString>
#include <memory>

namespace mirelo {

class PulseConnection;

class PulseMicrophoneAuthorization final : public MicrophoneAuthorization {
public:
    // The PocketSphinx model the on-device recogniser uses: the current locale's where one
    // is installed, else en-US's.
    static QString defaultSpeechModelDirectory();

    // Empty names mean the server's default source and the session's server.
    explicit PulseMicrophoneAuthorization(QString sourceName = {}, QString serverAddress = {},
                                          QString speechModelDirectory = defaultSpeechModelDirectory());
    ~PulseMicrophoneAuthorization() override;

    AuthorizationStatus microphoneStatus() const override;
    Task<bool> requestMicrophoneAccess() override;
    AuthorizationStatus speechRecognitionStatus() const override;
    Task<AuthorizationStatus> requestSpeechRecognitionAuthorization() override;

private:
    QString m_sourceName;
    QString m_serverAddress;
    QString m_speechModelDirectory;
    // The permission poll asks every 1.5 s: one connection serves every check.
    mutable std::unique_ptr<PulseConnection> m_connection;
};

} // namespace mirelo
