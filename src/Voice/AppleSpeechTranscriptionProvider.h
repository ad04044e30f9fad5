#pragma once

// Transcription with the platform's on-device speech recogniser: captured buffers go to a
// live recognition task, its partial results become transcript updates and its final result
// the final transcript. The keyterms are not used. The only provider that needs the
// speech-recognition authorization, which the dictation manager obtains before starting.
// Lives on the main thread; the recogniser factory must outlive it and its sessions.

#include "Platform/SpeechRecognizer.h"
#include "Voice/DovanTranscriptionProvider.h"
#include "Voice/TranscriptionProviderError.h"

namespace mirelo {

class AppleSpeechTranscriptionProviderError : public TranscriptionProviderError {
public:
    using TranscriptionProviderError::TranscriptionProviderError;
};

class AppleSpeechTranscriptionProvider final : public DovanTranscriptionProvider {
public:
    explicit AppleSpeechTranscriptionProvider(SpeechRecognizerFactory recognizers);

    QString displayName() const override { return QStringLiteral("Apple Speech"); }
    bool requiresSpeechRecognitionPermission() const override { return true; }
    bool isConfigured() const override { return true; }
    std::optional<QString> unavailableExplanation() const override { return std::nullopt; }

    Task<std::shared_ptr<DovanStreamingTranscriptionSession>>
    startStreamingSession(QStringList keyterms, TextCallback onTranscriptUpdate,
                          TextCallback onFinalTranscriptReady, ErrorCallback onError) override;

    // The current locale's recogniser, else the "en-US" one, else the platform's default.
    std::unique_ptr<SpeechRecognizer> makeSpeechRecognizer() const;

private:
    SpeechRecognizerFactory m_recognizers;
};

} // namespace mirelo
