// The on-device recogniser's word error rate on ten short questions about a screen, spoken
// by espeak-ng and recognised by PocketSphinx with the installed generic en-US model (its
// language model, no grammar), through the same seam and conversion the program uses.
// Prints each question with what was recognised, then the word error rate over all ten:
// (substitutions + deletions + insertions) / reference words.

#include "Platform/Linux/PocketSphinxSpeechRecognition.h"
#include "fakes/GeneratedSpeech.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <algorithm>
#include <vector>

using namespace mirelo;

namespace {

// The reference texts are all lower case, single-spaced and unpunctuated, so words() splits them
// the same way it splits the recognised text.
const QStringList questions{
    QStringLiteral("what is this button"),       QStringLiteral("open the settings menu"),
    QStringLiteral("where do i save this file"), QStringLiteral("close the window"),
    QStringLiteral("what does this error mean"), QStringLiteral("how do i undo that"),
    QStringLiteral("show me the terminal"),      QStringLiteral("click the blue button"),
    QStringLiteral("what is on my screen"),      QStringLiteral("how do i change the font size"),
};

// Splits on single spaces and drops empty parts, so doubled or trailing spaces add no words; after
// lower-casing, "Close The" matches "close the".
QStringList words(const QString& text) {
    return text.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Word-level edit distance.
int wordErrors(const QStringList& reference, const QStringList& hypothesis) {
    // Holds the distances from the first i-1 reference words to each prefix of the hypothesis; row
    // zero is j insertions, and two rows are enough.
    std::vector<int> previous(hypothesis.size() + 1);
    for (qsizetype j = 0; j <= hypothesis.size(); ++j) {
        previous[j] = int(j);
    }
    for (qsizetype i = 1; i <= reference.size(); ++i) {
        std::vector<int> current(hypothesis.size() + 1);
        current[0] = int(i);
        for (qsizetype j = 1; j <= hypothesis.size(); ++j) {
            // The diagonal step costs nothing when the words match. For "close the window" against
            // "close window", the final cell is 1, one deletion.
            const int substitution = previous[j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
            current[j] = std::min({substitution, previous[j] + 1, current[j - 1] + 1});
        }
        previous = std::move(current);
    }
    // An empty reference gives the hypothesis length, all insertions; an empty hypothesis gives
    // the reference length.
    return previous[hypothesis.size()];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    PocketSphinxSpeechRecognition recognition;
    // Null when no model for en-US is found, and the run stops before timing anything.
    const auto recognizer = recognition.recognizer(QLocale(QLocale::English, QLocale::UnitedStates));
    if (!recognizer) {
        out << "no en-US PocketSphinx model installed\n";
        return 1;
    }
    int errors = 0;
    int referenceWords = 0;
    double audioSeconds = 0;
    QElapsedTimer clock;
    clock.start();
    for (const QString& question : questions) {
        const auto speech = testing::GeneratedSpeech::make(question);
        if (!speech) {
            out << "espeak-ng did not speak\n";
            return 1;
        }
        // Adds this question's length in seconds for the speed line at the end.
        audioSeconds += speech->samples.size() / speech->format.sampleRate;
        QString recognised;
        bool finished = false;
        // Only an error or a final result ends the question; partial results are ignored.
        // "<error>" counts as one word, so "close the window" then scores 3 errors.
        auto task = recognizer->recognitionTask(
            {}, [&](const std::optional<SpeechRecognitionResult>& result, std::exception_ptr error) {
                if (error || (result && result->isFinal)) {
                    recognised = result ? result->formattedString : QStringLiteral("<error>");
                    finished = true;
                }
            });
        // Feeds the audio in 1024-frame buffers, then ends it so the recogniser can give its final
        // result.
        speech->forEachBuffer(1024, [&](const AudioPCMBuffer& buffer) { task->appendAudioBuffer(buffer); });
        task->endAudio();
        // Blocks on the event loop until the callback reports an end; with no callback it waits
        // forever.
        while (!finished) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        const int questionErrors = wordErrors(words(question), words(recognised));
        errors += questionErrors;
        referenceWords += int(words(question).size());
        out << question << " -> " << recognised << " (" << questionErrors << " errors)\n";
    }
    out << "word error rate: " << QString::number(100.0 * errors / referenceWords, 'f', 1) << " % (" << errors
        << " of " << referenceWords << " words)\n";
    // The timed span also covers espeak-ng generating every question.
    out << "recognised " << QString::number(audioSeconds, 'f', 1) << " s of speech in "
        << QString::number(clock.elapsed() / 1000.0, 'f', 1) << " s, model loading included\n";
    return 0;
}
