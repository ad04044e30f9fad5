#pragma once

// A dictation manager on fakes in virtual time, with the closures of the current press
// recorded.

#include "FakeAudioInput.h"
#include "FakeMicrophoneAuthorization.h"
#include "FakeTranscriptionProvider.h"
#include "Support/VirtualClock.h"
#include "Voice/DovanDictationManager.h"

#include <QStringList>

namespace mirelo {

class DictationTestFixture {
public:
    explicit DictationTestFixture(bool providerRequiresSpeechRecognition = false) {
        TranscriptionProviderFactories factories;
        factories.streaming = [this, providerRequiresSpeechRecognition] {
            auto provider = std::make_unique<FakeTranscriptionProvider>(QStringLiteral("AssemblyAI"),
                                                                        providerRequiresSpeechRecognition);
            this->provider = provider.get();
            return provider;
        };
        manager = std::make_unique<DovanDictationManager>(factories, audio, authorization);
    }

    // What the core does on a press: an empty draft unless given.
    Task<void> start(const QString& draft = {}) {
        return manager->startKeyboardShortcutSession(
            draft, [this](const QString& text) { updates << text; },
            [this](const QString& text) {
                submissions << text;
                activeWhenSubmitted = manager->isDictationActive();
            });
    }
    // A press whose start the test does not watch.
    void press(const QString& draft = {}) { unwatchedStarts.append(start(draft)); }
    void release() { manager->stopDictation(DovanDictationStartSource::keyboardShortcut); }
    // What the core does on a release: the pending start is cancelled, then the stop.
    void release(const Task<void>& start) {
        start.cancel();
        release();
    }
    // Delivers posted events and what falls due in `seconds`.
    void advance(double seconds = 0) { clock.advance(seconds); }
    FakeTranscriptionSession& session() { return *provider->lastSession(); }

    // The published flags that are true, named as in the state table.
    QStringList flags() const {
        QStringList on;
        if (manager->isPreparingToRecord()) {
            on << QStringLiteral("preparing");
        }
        if (manager->isRecordingFromKeyboardShortcut()) {
            on << QStringLiteral("recording");
        }
        if (manager->isKeyboardShortcutSessionActiveOrFinalizing()) {
            on << QStringLiteral("session");
        }
        if (manager->isFinalizingTranscript()) {
            on << QStringLiteral("finalizing");
        }
        return on;
    }

    ScopedVirtualClock clock;
    FakeAudioInput audio;
    FakeMicrophoneAuthorization authorization;
    FakeTranscriptionProvider* provider = nullptr;
    std::unique_ptr<DovanDictationManager> manager;
    QStringList updates;
    QStringList submissions;
    QList<Task<void>> unwatchedStarts;
    bool activeWhenSubmitted = true;
};

inline const QStringList idleFlags{};
inline const QStringList recordingFlags{QStringLiteral("recording"), QStringLiteral("session")};
inline const QStringList finalizingFlags{QStringLiteral("session"), QStringLiteral("finalizing")};

} // namespace mirelo
