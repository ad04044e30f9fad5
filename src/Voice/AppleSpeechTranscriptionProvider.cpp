/*
 * Builds on-device recognition sessions. The factory is asked for a recogniser for the current
 * locale, then for English (United States), then with no locale, and the first non-null one is
 * handed, with the three callbacks, to a new session. When no recogniser is found, starting a
 * session throws instead.
 */
#include "Voice/AppleSpeechTranscriptionProvider.h"

#include "Voice/AppleSpeechTranscriptionSession.h"

namespace mirelo {

AppleSpeechTranscriptionProvider::AppleSpeechTranscriptionProvider(SpeechRecognizerFactory recognizers)
    : m_recognizers(std::move(recognizers)) {}

std::unique_ptr<SpeechRecognizer> AppleSpeechTranscriptionProvider::makeSpeechRecognizer() const {
    if (auto recognizer = m_recognizers(QLocale())) {
        return recognizer;
    }
    if (auto recognizer = m_recognizers(QLocale(QLocale::English, QLocale::UnitedStates))) {
        return recognizer;
    }
    // Whatever the factory gives for no locale is returned as it is, null included.
    return m_recognizers(std::nullopt);
}

Task<std::shared_ptr<DovanStreamingTranscriptionSession>>
AppleSpeechTranscriptionProvider::startStreamingSession(QStringList, TextCallback onTranscriptUpdate,
                                                        TextCallback onFinalTranscriptReady,
                                                        ErrorCallback onError) {
    auto recognizer = makeSpeechRecognizer();
    if (!recognizer) {
        throw AppleSpeechTranscriptionProviderError(
            QStringLiteral("dictation is not available on this mac."));
    }
    co_return AppleSpeechTranscriptionSession::create(std::move(recognizer), std::move(onTranscriptUpdate),
                                                      std::move(onFinalTranscriptReady), std::move(onError));
}

} // namespace mirelo
