/*
 * Fakes the platform's microphone and speech-recognition authorization for voice tests. Each
 * status query returns whatever the test last set. Each request bumps its counter and then either
 * resolves at once from the current status or, while that status is notDetermined, parks its
 * resolver so the awaiting coroutine stays suspended. The answer methods close that loop: they
 * store the chosen status first and only then resume the parked request, so code resuming from the
 * prompt already reads the answered status.
 */
#pragma once

// Authorization statuses set by the test. A request for a status that is not determined
// waits until the test answers it, as a system prompt would.

#include "Platform/MicrophoneAuthorization.h"

#include <optional>

namespace mirelo {

class FakeMicrophoneAuthorization final : public MicrophoneAuthorization {
public:
    AuthorizationStatus microphoneStatus() const override { return m_microphone; }
    Task<bool> requestMicrophoneAccess() override {
        ++m_microphoneRequests;
        auto prompt = [this](Resolver<bool> resolver) {
            if (m_microphone == AuthorizationStatus::notDetermined) {
                // Only one resolver is kept per permission; a second undetermined request while a
                // prompt is open overwrites the stored one.
                m_microphonePrompt = resolver;
            } else {
                // Only authorized resolves true; any other determined status resolves false.
                resolver.resolve(m_microphone == AuthorizationStatus::authorized);
            }
        };
        co_return co_await awaitCallback<bool>(std::move(prompt));
    }
    AuthorizationStatus speechRecognitionStatus() const override { return m_speech; }
    Task<AuthorizationStatus> requestSpeechRecognitionAuthorization() override {
        ++m_speechRequests;
        auto prompt = [this](Resolver<AuthorizationStatus> resolver) {
            if (m_speech == AuthorizationStatus::notDetermined) {
                m_speechPrompt = resolver;
            } else {
                // Unlike the microphone request, the full status is passed back, so a test can
                // answer with any status value.
                resolver.resolve(m_speech);
            }
        };
        co_return co_await awaitCallback<AuthorizationStatus>(std::move(prompt));
    }

    // Drive.
    void setMicrophone(AuthorizationStatus status) { m_microphone = status; }
    void setSpeech(AuthorizationStatus status) { m_speech = status; }
    // The user answers the open microphone prompt.
    void answerMicrophonePrompt(bool granted) {
        // The status is stored before resuming the waiter, so a microphoneStatus() call made from
        // the resumed code already sees authorized or denied.
        m_microphone = granted ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
        // Call only while isMicrophonePromptOpen() is true. The slot is emptied before resolve, so
        // the resumed code already sees the prompt as closed.
        std::exchange(m_microphonePrompt, std::nullopt)->resolve(granted);
    }
    void answerSpeechPrompt(AuthorizationStatus status) {
        m_speech = status;
        // Same order as the microphone answer: store the status, empty the slot, then resume; a
        // prompt must be open.
        std::exchange(m_speechPrompt, std::nullopt)->resolve(status);
    }

    // Inspect.
    bool isMicrophonePromptOpen() const { return m_microphonePrompt.has_value(); }
    bool isSpeechPromptOpen() const { return m_speechPrompt.has_value(); }
    int microphoneRequests() const { return m_microphoneRequests; }
    int speechRequests() const { return m_speechRequests; }

private:
    // Both start authorized, so tests that never set them get immediate grants without any prompt.
    AuthorizationStatus m_microphone = AuthorizationStatus::authorized;
    AuthorizationStatus m_speech = AuthorizationStatus::authorized;
    std::optional<Resolver<bool>> m_microphonePrompt;
    std::optional<Resolver<AuthorizationStatus>> m_speechPrompt;
    int m_microphoneRequests = 0;
    int m_speechRequests = 0;
};

} // namespace mirelo
