#pragma once

// On-device speech recognition with PocketSphinx. This object owns the recogniser's thread
// ("com.orveldovan.speech.recognizer") and the decoders loaded on it, one per model, kept for
// the next recording. recognizer() serves as the SpeechRecognizerFactory.
//
// A task's buffers are copied on the capture thread and queued to the recogniser's thread,
// which converts them to 16 kHz mono PCM16 and decodes them; the first task of a model loads
// it there too (about a second), with its audio waiting in the queue meanwhile. Partial and
// final hypotheses hop to the main thread. PocketSphinx recognises on the device and adds
// no punctuation. A recording that holds no words ends with an empty final result.
//
// Lives on the main thread and must outlive the recognisers and tasks it made; destroying it
// drops the queued work, and a block already running (a model loading) ends on its own.

#include "Platform/SpeechRecognizer.h"
#include "Support/Executor.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace mirelo {

class PocketSphinxSpeechRecognition {
public:
    // `jsgfGrammar`, when given, replaces each model's language model with that grammar, so
    // that only its phrases are recognised.
    explicit PocketSphinxSpeechRecognition(QString modelRoot = defaultModelRoot(),
                                           QByteArray jsgfGrammar = {});
    ~PocketSphinxSpeechRecognition();
    PocketSphinxSpeechRecognition(const PocketSphinxSpeechRecognition&) = delete;
    PocketSphinxSpeechRecognition& operator=(const PocketSphinxSpeechRecognition&) = delete;

    static QString defaultModelRoot();

    // A recogniser for the locale (the system's when none is given), or null when no
    // model for it is installed.
    std::unique_ptr<SpeechRecognizer> recognizer(const std::optional<QLocale>& locale);

    // Recognisers of this object's models, for SpeechRecognizerFactory.
    SpeechRecognizerFactory factory();

    struct Engine;

private:
    QString m_modelRoot;
    std::shared_ptr<Engine> m_engine;
    Executor m_thread{QStringLiteral("com.orveldovan.speech.recognizer")};
};

} // namespace mirelo
