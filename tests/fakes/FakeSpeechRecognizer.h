#pragma once

// A speech recogniser driven by the test: its tasks record what they are handed and report
// only when the test says so, through the handler, as the platform's recogniser would.
// FakeSpeechRecognizers makes recognisers for the locales the test installs.

#include "Platform/SpeechRecognizer.h"

#include <QStringList>
#include <atomic>
#include <memory>

namespace mirelo::testing {

class FakeSpeechRecognitionTask final : public SpeechRecognitionTask {
public:
    FakeSpeechRecognitionTask(SpeechRecognitionRequest request, SpeechRecognizer::ResultHandler handler)
        : m_request(request)
        , m_handler(std::move(handler)) {}

    void appendAudioBuffer(const AudioPCMBuffer&) override { ++m_appendedBuffers; }
    void endAudio() override { ++m_endAudioCount; }
    void cancel() override { ++m_cancelCount; }

    // Drive: a report as the recogniser makes it.
    void sendResult(const QString& text, bool isFinal = false) const {
        m_handler(SpeechRecognitionResult{text, isFinal}, nullptr);
    }
    void sendError(std::exception_ptr error) const { m_handler(std::nullopt, std::move(error)); }
    void sendResultWithError(const QString& text, bool isFinal, std::exception_ptr error) const {
        m_handler(SpeechRecognitionResult{text, isFinal}, std::move(error));
    }

    // Inspect.
    const SpeechRecognitionRequest& request() const { return m_request; }
    int appendedBuffers() const { return m_appendedBuffers; }
    int endAudioCount() const { return m_endAudioCount; }
    int cancelCount() const { return m_cancelCount; }

private:
    SpeechRecognitionRequest m_request;
    SpeechRecognizer::ResultHandler m_handler;
    std::atomic<int> m_appendedBuffers = 0;
    int m_endAudioCount = 0;
    int m_cancelCount = 0;
};

class FakeSpeechRecognizer final : public SpeechRecognizer {
public:
    FakeSpeechRecognizer(QString locale, bool onDevice, FakeSpeechRecognitionTask** lastTask)
        : m_locale(std::move(locale))
        , m_onDevice(onDevice)
        , m_lastTask(lastTask) {}

    QString localeIdentifier() const override { return m_locale; }
    bool supportsOnDeviceRecognition() const override { return m_onDevice; }
    std::unique_ptr<SpeechRecognitionTask> recognitionTask(const SpeechRecognitionRequest& request,
                                                           ResultHandler resultHandler) override {
        auto task = std::make_unique<FakeSpeechRecognitionTask>(request, std::move(resultHandler));
        *m_lastTask = task.get();
        return task;
    }

private:
    QString m_locale;
    bool m_onDevice;
    FakeSpeechRecognitionTask** m_lastTask;
};

class FakeSpeechRecognizers {
public:
    // Drive: which locales have a recogniser ("en-US"; "default" for the platform default).
    QStringList installedLocales{QStringLiteral("en-US")};
    bool supportsOnDeviceRecognition = true;

    SpeechRecognizerFactory factory() {
        return [this](const std::optional<QLocale>& locale) -> std::unique_ptr<SpeechRecognizer> {
            const QString name = locale ? locale->name().replace(QLatin1Char('_'), QLatin1Char('-'))
                                        : QStringLiteral("default");
            requestedLocales << name;
            if (!installedLocales.contains(name)) {
                return nullptr;
            }
            return std::make_unique<FakeSpeechRecognizer>(name, supportsOnDeviceRecognition, &lastTask);
        };
    }

    // Inspect. The task is owned by the session that started it.
    QStringList requestedLocales;
    FakeSpeechRecognitionTask* lastTask = nullptr;
};

} // namespace mirelo::testing
