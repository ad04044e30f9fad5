#pragma once

// Whether the program may record the microphone and use the speech recogniser, and the
// requests for both. The requests never fail: a refusal is an answer.
// Lives on the main thread; requests resume their waiter there.

#include "Platform/PermissionChecks.h"
#include "Support/Task.h"

namespace mirelo {

class MicrophoneAuthorization {
public:
    virtual ~MicrophoneAuthorization() = default;

    virtual AuthorizationStatus microphoneStatus() const = 0;
    // Asks for access to the microphone; true when it is granted.
    virtual Task<bool> requestMicrophoneAccess() = 0;

    virtual AuthorizationStatus speechRecognitionStatus() const = 0;
    // Asks for speech recognition; the status it ends in.
    virtual Task<AuthorizationStatus> requestSpeechRecognitionAuthorization() = 0;
};

} // namespace mirelo
