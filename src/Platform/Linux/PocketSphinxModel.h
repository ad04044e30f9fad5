#pragma once

// Where PocketSphinx's recognition models are installed and what makes one complete.
// Debian installs one model per language under /usr/share/pocketsphinx/model/<name>, named
// after the locale in lower case ("en-us"): an acoustic-model folder ("mdef", "means",
// "variances", "transition_matrices", "noisedict" and "sendump" or "mixture_weights"), a
// language model ("*.lm.bin") and a pronunciation dictionary ("*.dict"), none of them empty.
// Plain values and file-system lookups; any thread.

#include <QLocale>
#include <QString>
#include <optional>

namespace mirelo {

struct PocketSphinxModel {
    QString directory;
    QString acousticModelDirectory;
    QString languageModelFile;
    QString dictionaryFile;

    static QString defaultRoot();
    // The complete model in `directory`, or nothing.
    static std::optional<PocketSphinxModel> inDirectory(const QString& directory);
    // The model for `locale` under `root`: "<language>-<territory>", else "<language>".
    static std::optional<PocketSphinxModel> forLocale(const QString& root, const QLocale& locale);
};

} // namespace mirelo
