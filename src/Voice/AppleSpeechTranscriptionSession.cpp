/*
 * Drives one recognition task. create() builds the session, then starts the task with a request
 * for partial, punctuated results, on-device when the recogniser supports it, and with a report
 * callback that locks a weak pointer before forwarding. handleRecognitionUpdate() stores and
 * reports the latest text and turns a final result into the single final transcript; an error
 * after the final transcript was requested becomes that transcript when text exists, else goes to
 * onError. requestFinalTranscript() ends the audio once and stops further buffers.
 */
#include "Voice/AppleSpeechTranscriptionSession.h"

namespace mirelo {

std::shared_ptr<AppleSpeechTranscriptionSession>
AppleSpeechTranscriptionSession::create(std::unique_ptr<SpeechRecognizer> speechRecognizer,
                                        TextCallback onTranscriptUpdate, TextCallback onFinalTranscriptReady,
                                        ErrorCallback onError) {
    auto session = std::make_shared<AppleSpeechTranscriptionSession>(
        Token{}, std::move(speechRecognizer), std::move(onTranscriptUpdate),
        std::move(onFinalTranscriptReady), std::move(onError));
    // The task is started only after make_shared has returned, because weak_from_this() is still
    // empty inside the constructor.
    SpeechRecognizer& recognizer = *session->m_speechRecognizer;
    session->m_recognitionTask = recognizer.recognitionTask(
        makeRecognitionRequest(recognizer),
        [weak = session->weak_from_this()](const std::optional<SpeechRecognitionResult>& result,
                                           std::exception_ptr error) {
            if (auto self = weak.lock()) {
                self->handleRecognitionUpdate(result, std::move(error));
            }
        });
    return session;
}

AppleSpeechTranscriptionSession::AppleSpeechTranscriptionSession(
    Token, std::unique_ptr<SpeechRecognizer> speechRecognizer, TextCallback onTranscriptUpdate,
    TextCallback onFinalTranscriptReady, ErrorCallback onError)
    : m_speechRecognizer(std::move(speechRecognizer))
    , m_onTranscriptUpdate(std::move(onTranscriptUpdate))
    , m_onFinalTranscriptReady(std::move(onFinalTranscriptReady))
    , m_onError(std::move(onError)) {}

AppleSpeechTranscriptionSession::~AppleSpeechTranscriptionSession() {
    cancel();
}

SpeechRecognitionRequest
AppleSpeechTranscriptionSession::makeRecognitionRequest(const SpeechRecognizer& speechRecognizer) {
    SpeechRecognitionRequest request;
    request.shouldReportPartialResults = true;
    request.addsPunctuation = true;
    request.requiresOnDeviceRecognition = speechRecognizer.supportsOnDeviceRecognition();
    return request;
}

void AppleSpeechTranscriptionSession::handleRecognitionUpdate(
    const std::optional<SpeechRecognitionResult>& result, std::exception_ptr error) {
    if (result) {
        m_latestRecognizedText = result->formattedString;
        m_onTranscriptUpdate(m_latestRecognizedText);
        if (result->isFinal) {
            deliverFinalTranscript();
            return;
        }
    }
    // A report without an error ends here; a non-final result that also carries an error goes on
    // to the error handling below.
    if (!error) {
        return;
    }
    // Whitespace-only text counts as nothing recognised, so in that case the error is reported
    // instead.
    if (m_hasRequestedFinalTranscript && !m_latestRecognizedText.trimmed().isEmpty()) {
        deliverFinalTranscript();
        return;
    }
    m_onError(error);
}

void AppleSpeechTranscriptionSession::deliverFinalTranscript() {
    if (m_hasDeliveredFinalTranscript) {
        return;
    }
    m_hasDeliveredFinalTranscript = true;
    m_onFinalTranscriptReady(m_latestRecognizedText);
}

void AppleSpeechTranscriptionSession::appendAudioBuffer(const AudioPCMBuffer& buffer) {
    if (!m_hasRequestedFinalTranscript) {
        m_recognitionTask->appendAudioBuffer(buffer);
    }
}

void AppleSpeechTranscriptionSession::requestFinalTranscript() {
    // exchange lets only the first request end the audio; later calls, from anywhere, do nothing.
    if (!m_hasRequestedFinalTranscript.exchange(true)) {
        m_recognitionTask->endAudio();
    }
}

void AppleSpeechTranscriptionSession::cancel() {
    if (m_recognitionTask) {
        m_recognitionTask->cancel();
    }
}

} // namespace mirelo
