#pragma once

// Microphone and speech-recognition authorization on this desktop, which has no permission
// for either and no dialog to ask with. The microphone counts as authorized: a missing
// device, sound server or library is no refusal, and recording fails at the press, naming
// it (AudioInput::unavailableError()). Speech recognition counts as authorized while the
// recogniser's model is installed, as denied otherwise. A request only looks again.
// Lives on the main thread.

#include "Platform/MicrophoneAuthorization.h"

#include <QString>

namespace mirelo {

class DesktopMicrophoneAuthorization final : public MicrophoneAuthorization {
public:
    // The PocketSphinx model the on-device recogniser uses: the current locale's where one
    // is installed, else en-US's.
    static QString defaultSpeechModelDirectory();

    explicit DesktopMicrophoneAuthorization(QString speechModelDirectory = defaultSpeechModelDirectory());

    AuthorizationStatus microphoneStatus() const override;
    Task<bool> requestMicrophoneAccess() override;
    AuthorizationStatus speechRecognitionStatus() const override;
    Task<AuthorizationStatus> requestSpeechRecognitionAuthorization() override;

private:
    QString m_speechModelDirectory;
};

} // namespace mirelo
