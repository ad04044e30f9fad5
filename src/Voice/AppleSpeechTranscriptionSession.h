#pragma once

// One recording transcribed by the on-device recogniser. Recognition starts when the
// session is created; every report of the recogniser goes to handleRecognitionUpdate(),
// which turns it into transcript updates, the final transcript (at most once) or an error.
// After the final transcript was requested, an error with text already recognised delivers
// that text instead.
//
// Created, asked for the final transcript, cancelled and destroyed on the main thread; the
// recogniser reports there too, so the callbacks come on the main thread.
// appendAudioBuffer() runs on the capture thread and hands the buffer on unchanged. The
// recogniser's reports hold the session weakly and are dropped once it is gone.

#include "Platform/SpeechRecognizer.h"
#include "Voice/DovanTranscriptionProvider.h"

#include <atomic>
#include <memory>

namespace mirelo {

class AppleSpeechTranscriptionSession final
    : public DovanStreamingTranscriptionSession,
      public std::enable_shared_from_this<AppleSpeechTranscriptionSession> {
public:
    using TextCallback = DovanTranscriptionProvider::TextCallback;
    using ErrorCallback = DovanTranscriptionProvider::ErrorCallback;

    static std::shared_ptr<AppleSpeechTranscriptionSession>
    create(std::unique_ptr<SpeechRecognizer> speechRecognizer, TextCallback onTranscriptUpdate,
           TextCallback onFinalTranscriptReady, ErrorCallback onError);
    ~AppleSpeechTranscriptionSession() override;

    double finalTranscriptFallbackDelaySeconds() const override { return 1.8; }
    void appendAudioBuffer(const AudioPCMBuffer& buffer) override;
    void requestFinalTranscript() override;
    void cancel() override;

    void handleRecognitionUpdate(const std::optional<SpeechRecognitionResult>& result,
                                 std::exception_ptr error);

    // The request every session makes of the recogniser.
    static SpeechRecognitionRequest makeRecognitionRequest(const SpeechRecognizer& speechRecognizer);

private:
    struct Token {};

public:
    AppleSpeechTranscriptionSession(Token, std::unique_ptr<SpeechRecognizer> speechRecognizer,
                                    TextCallback onTranscriptUpdate, TextCallback onFinalTranscriptReady,
                                    ErrorCallback onError);

private:
    void deliverFinalTranscript();

    // Kept as long as its task.
    std::unique_ptr<SpeechRecognizer> m_speechRecognizer;
    // Kept until the session goes, also after cancel(): the capture thread may still be
    // handing it a buffer, which a cancelled task ignores.
    std::unique_ptr<SpeechRecognitionTask> m_recognitionTask;
    const TextCallback m_onTranscriptUpdate;
    const TextCallback m_onFinalTranscriptReady;
    const ErrorCallback m_onError;
    QString m_latestRecognizedText;
    // Written on the main thread, read on the capture thread.
    std::atomic<bool> m_hasRequestedFinalTranscript = false;
    bool m_hasDeliveredFinalTranscript = false;
};

} // namespace mirelo
