#pragma once

// Speaks a reply: sends its text to the backend proxy's "/tts" path, receives MP3 audio
// and starts playing it. speakText() returns once playback has started; the core polls
// isPlaying() and calls stopPlayback() when the user interrupts. One player at a time:
// the next successful reply replaces it, a failed one leaves it alone.
// Threading: main thread, destruction included; destroying the client while speakText()
// waits ends that call with CancellationError. The audio output must outlive the client.

#include "Clients/TextToSpeechClient.h"
#include "Platform/AudioOutput.h"
#include "Support/TaskScope.h"

#include <QUrl>
#include <QObject>
#include <memory>

namespace mirelo {

class HttpClient;

class ElevenLabsTTSClient final : public TextToSpeechClient {
public:
    // `proxyURL` is the full address of the proxy's "/tts" path.
    ElevenLabsTTSClient(HttpClient& network, const QString& proxyURL, AudioOutput& audioOutput);
    ~ElevenLabsTTSClient() override;

    // Fails with the network's error (a time-out: "NSURLErrorDomain" -1001), "ElevenLabsTTS"
    // -1 for a response that is not HTTP, "ElevenLabsTTS" <status> for a refusal, the
    // player's error for audio that does not decode, and CancellationError when the calling
    // task is cancelled before playback starts.
    Task<void> speakText(QString text) override;
    bool isPlaying() const override;
    void stopPlayback() override;

private:
    Task<void> requestAndPlay(QString text);

    QUrl m_proxyURL;
    HttpClient& m_session;
    // Holds this client's requests: they end when it goes.
    std::unique_ptr<QObject> m_requests = std::make_unique<QObject>();
    AudioOutput& m_audioOutput;
    std::unique_ptr<AudioPlayer> m_audioPlayer;
    TaskScope m_tasks;
};

} // namespace mirelo
