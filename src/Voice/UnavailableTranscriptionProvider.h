#pragma once

// Stands in for a provider this build does not have, so that the choice always ends with a
// provider: every start fails with a TranscriptionProviderError that says so.
// Lives on the main thread.

#include "Voice/DovanTranscriptionProvider.h"

namespace mirelo {

class UnavailableTranscriptionProvider final : public DovanTranscriptionProvider {
public:
    explicit UnavailableTranscriptionProvider(QString displayName);

    QString displayName() const override { return m_displayName; }
    bool requiresSpeechRecognitionPermission() const override { return false; }
    bool isConfigured() const override { return false; }
    std::optional<QString> unavailableExplanation() const override { return m_explanation; }
    Task<std::shared_ptr<DovanStreamingTranscriptionSession>>
    startStreamingSession(QStringList keyterms, TextCallback onTranscriptUpdate,
                          TextCallback onFinalTranscriptReady, ErrorCallback onError) override;

private:
    QString m_displayName;
    QString m_explanation;
};

} // namespace mirelo
