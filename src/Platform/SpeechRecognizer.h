#pragma once

// The on-device speech recogniser: live recognition of captured audio buffers, reporting
// the best transcription so far as it goes and a final one when the audio ends.
//
// A recogniser and the tasks it starts live on the main thread; the result handler is
// called on the main thread only, never from inside a call into the task, and never after
// the task has been cancelled or destroyed. appendAudioBuffer() may be called from any one
// thread at a time (the capture thread) concurrently with the main thread; it never waits
// for recognition. Whatever made the recogniser must outlive it and its tasks.

#include "Audio/AudioPCMBuffer.h"

#include <QLocale>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace mirelo {

struct SpeechRecognitionResult {
    // The best transcription of everything heard so far.
    QString formattedString;
    // The last report of the task.
    bool isFinal = false;
};

// How a task recognises.
struct SpeechRecognitionRequest {
    bool shouldReportPartialResults = true;
    bool addsPunctuation = false;
    bool requiresOnDeviceRecognition = false;
};

class SpeechRecognitionTask {
public:
    // Destroying a task cancels it.
    virtual ~SpeechRecognitionTask() = default;

    // One captured buffer in the microphone's own format; the recogniser converts it. Buffers
    // after endAudio() or cancel() are ignored.
    virtual void appendAudioBuffer(const AudioPCMBuffer& buffer) = 0;
    // No more audio: the final result (or an error) follows.
    virtual void endAudio() = 0;
    // Stops recognising; the handler is not called again.
    virtual void cancel() = 0;
};

class SpeechRecognizer {
public:
    // Each report carries a result or an error. A final result or an error is the last one.
    using ResultHandler =
        std::function<void(const std::optional<SpeechRecognitionResult>& result, std::exception_ptr error)>;

    virtual ~SpeechRecognizer() = default;

    // The language it recognises, e.g. "en-US".
    virtual QString localeIdentifier() const = 0;
    virtual bool supportsOnDeviceRecognition() const = 0;
    // Starts recognising at once; audio is awaited from the returned task.
    virtual std::unique_ptr<SpeechRecognitionTask> recognitionTask(const SpeechRecognitionRequest& request,
                                                                   ResultHandler resultHandler) = 0;
};

// A recogniser for `locale`, or for the user's own language when none is given; null when
// the platform has none for it.
using SpeechRecognizerFactory =
    std::function<std::unique_ptr<SpeechRecognizer>(const std::optional<QLocale>& locale)>;

} // namespace mirelo
