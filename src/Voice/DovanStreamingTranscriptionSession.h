#pragma once

// One recording's live transcription, opened by a DovanTranscriptionProvider. Results come
// back only through the callbacks given when the session was started; the final transcript
// at most once. None of the operations reports failure to its caller.
// Threading: appendAudioBuffer() is called on the audio capture thread, concurrently with
// the main thread; everything else on the main thread. The session must not call back
// synchronously from appendAudioBuffer() nor block it on the network.

#include "Audio/AudioPCMBuffer.h"

namespace mirelo {

class DovanStreamingTranscriptionSession {
public:
    virtual ~DovanStreamingTranscriptionSession() = default;

    // How long to wait, after requestFinalTranscript(), before finishing without a final
    // transcript.
    virtual double finalTranscriptFallbackDelaySeconds() const = 0;
    // One captured buffer in the microphone's own format.
    virtual void appendAudioBuffer(const AudioPCMBuffer& buffer) = 0;
    // The user has stopped talking: finish recognition and deliver the final transcript.
    virtual void requestFinalTranscript() = 0;
    // Tears the session down; nothing else is called on it afterwards.
    virtual void cancel() = 0;
};

} // namespace mirelo
