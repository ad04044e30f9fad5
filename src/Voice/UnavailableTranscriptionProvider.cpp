#include "Voice/UnavailableTranscriptionProvider.h"

#include "Voice/TranscriptionProviderError.h"

namespace mirelo {

UnavailableTranscriptionProvider::UnavailableTranscriptionProvider(QString displayName)
    : m_displayName(std::move(displayName))
    , m_explanation(QStringLiteral("%1 transcription is not available in this build.").arg(m_displayName)) {}

Task<std::shared_ptr<DovanStreamingTranscriptionSession>>
UnavailableTranscriptionProvider::startStreamingSession(QStringList, TextCallback, TextCallback,
                                                        ErrorCallback) {
    // The throw happens inside the coroutine, so the awaiter receives the error.
    throw TranscriptionProviderError(m_explanation);
    co_return nullptr;
}

} // namespace mirelo
