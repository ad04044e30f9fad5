/*
 * Runs PocketSphinx recognition on one executor thread and hands results back to the main thread.
 * recognizer() finds a model for a locale and returns a recogniser that shares one Engine with
 * every other recogniser. Each recognitionTask() creates a TaskState and posts begin(); after
 * that, appendAudioBuffer() posts process() with copied frames, endAudio() posts finish(), and
 * cancel() posts close(). The Engine caches one Decoder per model directory. Each decoder holds at
 * most one open utterance, tagged with the owning task's id, so a newer task can take it over.
 * Every result and error passes through report(), which drops anything after the last report or
 * after cancelling.
 */
#include "Platform/Linux/PocketSphinxSpeechRecognition.h"

#include "Audio/DovanPCM16AudioConverter.h"
#include "Platform/Linux/DeferredLibraries.h"
#include "Platform/Linux/PocketSphinxModel.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"
#include "Support/Task.h"

#include <QtEndian>
#include <atomic>
#include <jsgf.h>
#include <map>
#include <pocketsphinx.h>
#include <string>
#include <vector>

namespace mirelo {

namespace {

// Domain of every PlatformError raised here. The codes are -1 for a model that could not be
// loaded, -2 for an utterance that could not start, and -3 for a decoding failure.
const QString errorDomain = QStringLiteral("SpeechRecognizer");

std::exception_ptr recognitionError(int code, const QString& description) {
    return std::make_exception_ptr(PlatformError(errorDomain, code, description));
}

// One loaded model. Used on the recogniser's thread only; freed wherever the engine goes.
struct Decoder {
    // The configuration's arguments, which it reads in place for as long as it lives.
    std::vector<QByteArray> arguments;
    // Points into the buffers of `arguments` and is built only after `arguments` is final, so no
    // later insertion can move them. cmd_ln_parse_r takes it as argv.
    std::vector<char*> argumentPointers;
    cmd_ln_t* config = nullptr;
    ps_decoder_t* decoder = nullptr;
    // The task whose utterance is open, 0 when none is.
    quint64 openTask = 0;

    Decoder() = default;
    // Copying is deleted because two copies would free the same decoder and configuration.
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    // Frees the decoder before the configuration it was initialised from. Either may be null when
    // loading stopped partway.
    ~Decoder() {
        if (decoder != nullptr) {
            ps_free(decoder);
        }
        if (config != nullptr) {
            cmd_ln_free_r(config);
        }
    }
};

// Makes the grammar the decoder's search `name`. Done here rather than with
// ps_set_jsgf_string, which never frees the grammar it parses.
bool setGrammarSearch(ps_decoder_t* decoder, cmd_ln_t* config, const char* name, const QByteArray& grammar) {
    // A grammar with a syntax error parses to null, and the function returns false without
    // touching the decoder.
    jsgf_t* parsed = jsgf_parse_string(grammar.constData(), nullptr);
    if (parsed == nullptr) {
        return false;
    }
    bool set = false;
    // A grammar without a public rule leaves `set` false.
    if (jsgf_rule_t* rule = jsgf_get_public_rule(parsed)) {
        // The finite-state grammar is built with the same language weight (-lw) that the decoder's
        // configuration holds.
        const auto languageWeight = float(cmd_ln_float_r(config, "-lw"));
        if (fsg_model_t* fsg = jsgf_build_fsg(parsed, rule, ps_get_logmath(decoder), languageWeight)) {
            set = ps_set_fsg(decoder, name, fsg) == 0;
            fsg_model_free(fsg);
        }
    }
    // After a successful parse, the parsed grammar is freed on every path, whether or not the
    // search was set.
    jsgf_grammar_free(parsed);
    return set;
}

} // namespace

// Shared through shared_ptr by the recognition object, its recognisers and the blocks their tasks
// post, so posted work keeps the cached decoders alive.
struct PocketSphinxSpeechRecognition::Engine {
    // Written once by the constructor, before any decoder exists. When empty, each model's n-gram
    // language model is used; otherwise this JSGF grammar replaces it in every decoder loaded
    // later.
    QByteArray grammar;
    // Recogniser thread only.
    std::map<QString, std::unique_ptr<Decoder>> decoders;

    // Why PocketSphinx cannot be used, naming the library; nothing when it can.
    static std::optional<QString> libraryProblem() {
        // The libraries are checked in order, so a PocketSphinx problem is named before a
        // SphinxBase one.
        for (DeferredLibrary* library : {&pocketSphinxLibrary(), &sphinxBaseLibrary()}) {
            if (auto problem = library->problem()) {
                return problem;
            }
        }
        return std::nullopt;
    }

    // Returns the cached decoder for the model's directory, loading it on first use. A failed load
    // leaves no entry, so the next task for that model tries again.
    Decoder* decoder(const PocketSphinxModel& model) {
        // operator[] inserts an empty slot, and every failure path below erases it again.
        auto& slot = decoders[model.directory];
        if (slot) {
            return slot.get();
        }
        if (const auto problem = libraryProblem()) {
            decoders.erase(model.directory);
            logLine(QStringLiteral("⚠️ PocketSphinx: ") + *problem);
            return nullptr;
        }
        auto loaded = std::make_unique<Decoder>();
        // The first argument stands for the program's name and is skipped. PocketSphinx
        // reports on stderr at length; its failures are reported here instead.
        loaded->arguments = {"mirelo",
                             "-hmm",
                             model.acousticModelDirectory.toLocal8Bit(),
                             "-dict",
                             model.dictionaryFile.toLocal8Bit(),
                             "-logfn",
                             "/dev/null"};
        // With a grammar, -lm is left out so the n-gram model is never loaded; the grammar search
        // is added after ps_init instead.
        if (grammar.isEmpty()) {
            loaded->arguments.insert(loaded->arguments.end(), {"-lm", model.languageModelFile.toLocal8Bit()});
        }
        for (QByteArray& argument : loaded->arguments) {
            loaded->argumentPointers.push_back(argument.data());
        }
        // TRUE asks for strict parsing, so an unknown or malformed argument yields a null
        // configuration.
        loaded->config = cmd_ln_parse_r(nullptr, ps_args(), int32(loaded->argumentPointers.size()),
                                        loaded->argumentPointers.data(), TRUE);
        if (loaded->config != nullptr) {
            loaded->decoder = ps_init(loaded->config);
        }
        // If the grammar does not parse or cannot become the active search, the whole decoder is
        // discarded, so no task decodes against a search other than the grammar.
        if (loaded->decoder != nullptr && !grammar.isEmpty() &&
            (!setGrammarSearch(loaded->decoder, loaded->config, "grammar", grammar) ||
             ps_set_search(loaded->decoder, "grammar") != 0)) {
            ps_free(loaded->decoder);
            loaded->decoder = nullptr;
        }
        // This covers a null configuration, a failed ps_init and a rejected grammar alike. A
        // configuration that was made is freed when `loaded` goes out of scope.
        if (loaded->decoder == nullptr) {
            decoders.erase(model.directory);
            logLine(QStringLiteral("⚠️ PocketSphinx: could not load the model in ") + model.directory);
            return nullptr;
        }
        slot = std::move(loaded);
        return slot.get();
    }
};

namespace {

using Engine = PocketSphinxSpeechRecognition::Engine;

// Everything one recognition task shares between the main thread, the recogniser thread and the
// blocks posted to them. It is held by shared_ptr, so it lasts until the last of these lets go.
struct TaskState {
    explicit TaskState(quint64 taskId, SpeechRecognitionRequest request,
                       SpeechRecognizer::ResultHandler handler)
        : id(taskId)
        , request(request)
        , resultHandler(std::move(handler)) {}

    const quint64 id;
    const SpeechRecognitionRequest request;
    // Written on the main thread, read on every thread.
    std::atomic<bool> isAudioEnded = false;
    std::atomic<bool> isCancelled = false;

    // Main thread only.
    SpeechRecognizer::ResultHandler resultHandler;
    // Set once an error or a final result has gone to the handler; report() drops every later
    // report.
    bool hasReportedLast = false;

    // Recogniser thread only.
    DovanPCM16AudioConverter converter;
    // Reused from buffer to buffer as the int16 input to ps_process_raw.
    std::vector<int16> samples;
    // Set by begin() and kept after the utterance ends. The decoder's openTask tells whether this
    // task still owns it.
    Decoder* decoder = nullptr;
    bool hasFailed = false;
    // The last partial text reported, so an unchanged hypothesis is not reported twice.
    std::string lastHypothesis;
};

// Hands one report to the main thread; reports after the last one or after cancelling are
// dropped there.
void report(const std::shared_ptr<TaskState>& state, std::optional<SpeechRecognitionResult> result,
            std::exception_ptr error) {
    // `state` is captured by shared_ptr, so the block stays valid after the task object is gone.
    detail::postToMainThread([state, result = std::move(result), error] {
        if (state->isCancelled || state->hasReportedLast) {
            return;
        }
        // An error or a final result is the last report, and the check above drops anything posted
        // after it.
        state->hasReportedLast = error != nullptr || (result && result->isFinal);
        // A copy: the handler may end the task, and with it this state's handler.
        const auto handler = state->resultHandler;
        handler(result, error);
    });
}

// `state` and `shared` are the same task. The utterance is ended only if this task still owns it,
// so a newer task's utterance on the same decoder is left alone.
void fail(TaskState& state, const std::shared_ptr<TaskState>& shared, int code, const QString& description) {
    state.hasFailed = true;
    if (state.decoder != nullptr && state.decoder->openTask == state.id) {
        ps_end_utt(state.decoder->decoder);
        state.decoder->openTask = 0;
    }
    report(shared, std::nullopt, recognitionError(code, description));
}

// A task decodes only while it owns the decoder's open utterance. Once begin() for a newer task on
// the same model takes the decoder over, this task's remaining buffers and its end are ignored,
// and no result is reported for it.
bool isActive(const TaskState& state) {
    return !state.isCancelled && !state.hasFailed && state.decoder != nullptr &&
           state.decoder->openTask == state.id;
}

// Recogniser thread: opens the task's utterance, loading the model first if need be.
void begin(Engine& engine, const PocketSphinxModel& model, const std::shared_ptr<TaskState>& state) {
    // A task cancelled before this block runs loads nothing and reports nothing.
    if (state->isCancelled) {
        return;
    }
    Decoder* decoder = engine.decoder(model);
    if (decoder == nullptr) {
        state->hasFailed = true;
        // A missing library is named: the model may be there all right.
        report(state, std::nullopt,
               recognitionError(-1, Engine::libraryProblem().value_or(
                                        QStringLiteral("The speech model could not be loaded."))));
        return;
    }
    // A decoder serves one utterance at a time. An utterance still open for an earlier task is
    // ended here, and that task stops being active.
    if (decoder->openTask != 0) {
        ps_end_utt(decoder->decoder);
        decoder->openTask = 0;
    }
    // Set before starting, so fail() can find the decoder. fail() ends the utterance only when
    // openTask already names this task, which it does not yet.
    state->decoder = decoder;
    if (ps_start_utt(decoder->decoder) != 0) {
        fail(*state, state, -2, QStringLiteral("Speech recognition could not start."));
        return;
    }
    decoder->openTask = state->id;
}

void process(const std::shared_ptr<TaskState>& state, const AudioFormat& format,
             const std::vector<float>& frames) {
    if (!isActive(*state)) {
        return;
    }
    // frames.size() divided by the channel count gives the frame count, because
    // appendAudioBuffer() copied exactly frameLength × channelCount interleaved samples.
    const AudioPCMBuffer buffer{format, frames.data(),
                                static_cast<quint32>(frames.size() / format.channelCount)};
    const auto pcm = state->converter.convertToPCM16Data(buffer);
    // A buffer the converter returns nothing for is skipped, and the task does not fail.
    if (!pcm) {
        return;
    }
    // Two bytes per sample: for example, 3200 bytes give 1600 samples, which is 0.1 s at 16 kHz.
    const auto count = static_cast<size_t>(pcm->size() / 2);
    state->samples.resize(count);
    // The converter's bytes are read as little-endian and copied into aligned int16 storage before
    // decoding.
    qFromLittleEndian<qint16>(pcm->constData(), static_cast<qsizetype>(count), state->samples.data());
    ps_decoder_t* decoder = state->decoder->decoder;
    // Decodes incrementally: the search runs (no_search is FALSE) on data that is not a full
    // utterance (full_utt is FALSE).
    if (ps_process_raw(decoder, state->samples.data(), count, FALSE, FALSE) < 0) {
        fail(*state, state, -3, QStringLiteral("Speech recognition failed."));
        return;
    }
    if (!state->request.shouldReportPartialResults) {
        return;
    }
    const char* hypothesis = ps_get_hyp(decoder, nullptr);
    // Null or empty hypotheses, and repeats of the last one, are not reported.
    if (hypothesis != nullptr && *hypothesis != '\0' && state->lastHypothesis != hypothesis) {
        state->lastHypothesis = hypothesis;
        report(state, SpeechRecognitionResult{QString::fromUtf8(hypothesis), false}, nullptr);
    }
}

void finish(const std::shared_ptr<TaskState>& state) {
    if (!isActive(*state)) {
        return;
    }
    ps_decoder_t* decoder = state->decoder->decoder;
    // openTask is cleared before ps_end_utt, so even a failed end leaves the decoder free for the
    // next task.
    state->decoder->openTask = 0;
    if (ps_end_utt(decoder) < 0) {
        state->hasFailed = true;
        report(state, std::nullopt, recognitionError(-3, QStringLiteral("Speech recognition failed.")));
        return;
    }
    const char* hypothesis = ps_get_hyp(decoder, nullptr);
    // A recording with no words gives an empty final text, not an error.
    report(state, SpeechRecognitionResult{QString::fromUtf8(hypothesis != nullptr ? hypothesis : ""), true},
           nullptr);
}

// Runs after cancel(). It ends the utterance if this task still owns it and reports nothing, since
// report() would drop a cancelled task's reports anyway.
void close(const std::shared_ptr<TaskState>& state) {
    if (state->decoder != nullptr && state->decoder->openTask == state->id) {
        ps_end_utt(state->decoder->decoder);
        state->decoder->openTask = 0;
    }
}

// The handle given to the caller. Its methods run on the caller's thread and only post work to the
// recogniser thread.
class PocketSphinxRecognitionTask final : public SpeechRecognitionTask {
public:
    PocketSphinxRecognitionTask(const Executor& thread, std::shared_ptr<Engine> engine,
                                std::shared_ptr<TaskState> state)
        : m_thread(thread)
        , m_engine(std::move(engine))
        , m_state(std::move(state)) {}
    // Destroying the task cancels it, so its open utterance is closed on the recogniser thread.
    ~PocketSphinxRecognitionTask() override { cancel(); }

    void appendAudioBuffer(const AudioPCMBuffer& buffer) override {
        // Buffers that arrive after endAudio() or cancel(), and empty or invalid ones, are dropped
        // before anything is copied.
        if (m_state->isAudioEnded || m_state->isCancelled || buffer.floatData == nullptr ||
            !buffer.format.isValid() || buffer.frameLength == 0) {
            return;
        }
        const auto count = static_cast<size_t>(buffer.frameLength) * buffer.format.channelCount;
        // Copied because the recogniser thread reads the samples later, after this call has
        // returned.
        std::vector<float> frames(buffer.floatData, buffer.floatData + count);
        m_thread.post([state = m_state, format = buffer.format, frames = std::move(frames)] {
            process(state, format, frames);
        });
    }

    void endAudio() override {
        // exchange turns a second endAudio() into a no-op.
        if (m_state->isAudioEnded.exchange(true) || m_state->isCancelled) {
            return;
        }
        m_thread.post([state = m_state] { finish(state); });
    }

    void cancel() override {
        if (m_state->isCancelled.exchange(true)) {
            return;
        }
        // The engine is captured so that the decoder close() touches, which the engine's map owns,
        // stays alive until the block has run.
        m_thread.post([state = m_state, engine = m_engine] { close(state); });
    }

private:
    const Executor& m_thread;
    std::shared_ptr<Engine> m_engine;
    std::shared_ptr<TaskState> m_state;
};

class PocketSphinxSpeechRecognizer final : public SpeechRecognizer {
public:
    PocketSphinxSpeechRecognizer(const Executor& thread, std::shared_ptr<Engine> engine,
                                 PocketSphinxModel model, QLocale locale)
        : m_thread(thread)
        , m_engine(std::move(engine))
        , m_model(std::move(model))
        , m_locale(std::move(locale)) {}

    QString localeIdentifier() const override {
        return m_locale.name().replace(QLatin1Char('_'), QLatin1Char('-'));
    }
    bool supportsOnDeviceRecognition() const override { return true; }

    std::unique_ptr<SpeechRecognitionTask> recognitionTask(const SpeechRecognitionRequest& request,
                                                           ResultHandler resultHandler) override {
        // Ids start at 1 and are shared by every recogniser, so 0 can mean "no open task" and no
        // two tasks on one decoder share an id.
        static std::atomic<quint64> lastTaskId = 0;
        auto state = std::make_shared<TaskState>(++lastTaskId, request, std::move(resultHandler));
        // begin() is posted before the task handle exists, ahead of any of its audio.
        m_thread.post([engine = m_engine, model = m_model, state] { begin(*engine, model, state); });
        return std::make_unique<PocketSphinxRecognitionTask>(m_thread, m_engine, std::move(state));
    }

private:
    const Executor& m_thread;
    std::shared_ptr<Engine> m_engine;
    const PocketSphinxModel m_model;
    const QLocale m_locale;
};

} // namespace

PocketSphinxSpeechRecognition::PocketSphinxSpeechRecognition(QString modelRoot, QByteArray jsgfGrammar)
    : m_modelRoot(std::move(modelRoot))
    , m_engine(std::make_shared<Engine>()) {
    // The grammar is stored before any decoder is loaded, so it applies to every model this object
    // loads.
    m_engine->grammar = std::move(jsgfGrammar);
}

PocketSphinxSpeechRecognition::~PocketSphinxSpeechRecognition() = default;

QString PocketSphinxSpeechRecognition::defaultModelRoot() {
    return PocketSphinxModel::defaultRoot();
}

std::unique_ptr<SpeechRecognizer>
PocketSphinxSpeechRecognition::recognizer(const std::optional<QLocale>& locale) {
    const QLocale chosen = locale.value_or(QLocale::system());
    auto model = PocketSphinxModel::forLocale(m_modelRoot, chosen);
    // When no installed model matches the locale, null is returned rather than a recogniser that
    // would only fail later.
    if (!model) {
        return nullptr;
    }
    return std::make_unique<PocketSphinxSpeechRecognizer>(m_thread, m_engine, std::move(*model), chosen);
}

SpeechRecognizerFactory PocketSphinxSpeechRecognition::factory() {
    // Captures `this`, so the factory must not be called once this object is destroyed.
    return [this](const std::optional<QLocale>& locale) {
        return recognizer(locale);
    };
}

} // namespace mirelo
