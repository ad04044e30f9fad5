/*
 * Speaks text through eSpeak NG without blocking the main thread. speak() posts the work to a
 * synthesis executor. There synthesize() takes the global library lock, sets the library up on
 * first use and renders the whole line into 16-bit samples through a callback. The samples are
 * scaled to floats and posted back to the main thread. startLine() plays them unless stop() or
 * destruction has ended the lifetime guard the request watched. The library state (the mutex and
 * g_sampleRate) is shared by every synthesizer.
 */
#include "Platform/Linux/EspeakSpeechSynthesizer.h"

#include "Audio/PcmBuffer.h"
#include "Platform/Linux/DeferredLibraries.h"
#include "Support/Log.h"

#include <algorithm>
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <mutex>
#include <optional>
#include <vector>

namespace mirelo {

namespace {

// The library is one global instance: every synthesizer shares it, one call at a time.
std::mutex g_libraryMutex;
int g_sampleRate = 0; // 0 before the first line; negative once setting up failed

// eSpeak hands over audio in chunks through this callback. events->user_data is the &pcm passed to
// espeak_ng_Synthesize, and a call with no samples is skipped.
int collectSamples(short* samples, int count, espeak_EVENT* events) {
    if (samples != nullptr && count > 0) {
        auto* pcm = static_cast<std::vector<short>*>(events->user_data);
        pcm->insert(pcm->end(), samples, samples + count);
    }
    return 0; // go on synthesizing
}

QString statusMessage(espeak_ng_STATUS status) {
    char buffer[512] = {};
    espeak_ng_GetStatusCodeMessage(status, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

// Caller holds g_libraryMutex. Logs the reason once when the library cannot be set up.
bool setUpLibrary() {
    if (g_sampleRate != 0) {
        return g_sampleRate > 0;
    }
    // Marking failure before trying means a failed set-up is logged once and never retried.
    g_sampleRate = -1;
    // Checked before any call into the library, since every entry point forwards to the opened
    // library.
    if (const auto problem = espeakLibrary().problem()) {
        logLine(QStringLiteral("⚠️ Speech synthesizer unavailable: ") + *problem);
        return false;
    }
    espeak_ng_InitializePath(nullptr);
    espeak_ng_ERROR_CONTEXT context = nullptr;
    espeak_ng_STATUS status = espeak_ng_Initialize(&context);
    espeak_ng_ClearErrorContext(&context);
    if (status == ENS_OK) {
        // In synchronous mode, espeak_ng_Synthesize returns only after all of the line's audio has
        // passed through collectSamples(), so pcm is complete when it returns.
        status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
    }
    if (status == ENS_OK) {
        status = espeak_ng_SetVoiceByName(ESPEAKNG_DEFAULT_VOICE);
    }
    if (status != ENS_OK) {
        logLine(QStringLiteral("⚠️ Speech synthesizer unavailable: ") + statusMessage(status));
        return false;
    }
    espeak_SetSynthCallback(&collectSamples);
    g_sampleRate = espeak_ng_GetSampleRate();
    return true;
}

struct Synthesized {
    std::vector<float> samples;
    int sampleRate = 0;
};

std::optional<Synthesized> synthesize(const QString& text) {
    std::lock_guard lock(g_libraryMutex);
    if (!setUpLibrary()) {
        return std::nullopt;
    }
    std::vector<short> pcm;
    const QByteArray utf8 = text.toUtf8();
    // The size counts the terminating NUL, and &pcm becomes the user_data that collectSamples()
    // appends to.
    const espeak_ng_STATUS status =
        espeak_ng_Synthesize(utf8.constData(), static_cast<size_t>(utf8.size()) + 1, 0, POS_CHARACTER, 0,
                             espeakCHARS_UTF8, nullptr, &pcm);
    if (status != ENS_OK) {
        logLine(QStringLiteral("⚠️ Speech synthesizer failed: ") + statusMessage(status));
        return std::nullopt;
    }
    // Text that yields no audio, an empty string for example, plays nothing.
    if (pcm.empty()) {
        return std::nullopt;
    }
    Synthesized line{std::vector<float>(pcm.size()), g_sampleRate};
    std::transform(pcm.begin(), pcm.end(), line.samples.begin(),
                   [](short sample) { return static_cast<float>(sample) / 32768.0f; });
    return line;
}

} // namespace

EspeakSpeechSynthesizer::EspeakSpeechSynthesizer(PulseAudioOutput& output)
    : m_output(output) {}

EspeakSpeechSynthesizer::~EspeakSpeechSynthesizer() = default;

void EspeakSpeechSynthesizer::speak(const QString& text) {
    // The watch is taken when the line is asked for, so it reads dead after any later stop() or
    // after destruction.
    m_synthesis.post([this, alive = m_lifetime->watch(), text] {
        std::optional<Synthesized> line = synthesize(text);
        if (!line) {
            return;
        }
        // `this` is only touched back on the main thread, and only while it still exists and
        // has not been stopped since the line was asked for.
        detail::postToMainThread([this, alive, line = std::move(*line)]() mutable {
            if (alive) {
                startLine(std::move(line.samples), line.sampleRate);
            }
        });
    });
}

void EspeakSpeechSynthesizer::stop() {
    // Replacing the guard ends every earlier watch, so lines still being synthesized are dropped
    // when they arrive; clearing m_lines silences the playing ones.
    m_lifetime.emplace();
    m_lines.clear();
}

void EspeakSpeechSynthesizer::startLine(std::vector<float> samples, int sampleRate) {
    // Finished players are pruned here, on the next line, so m_lines does not grow without bound.
    std::erase_if(m_lines, [](const auto& line) { return !line->isPlaying(); });
    auto line = m_output.playerWithSource(std::make_unique<PcmBuffer>(std::move(samples), sampleRate, 1));
    // A line whose play() fails is dropped at once.
    if (line->play()) {
        m_lines.push_back(std::move(line));
    }
}

} // namespace mirelo
