/*
 * Finds a PocketSphinx model on disk: a folder holding a complete acoustic-model subfolder, a word
 * language model and a dictionary. inDirectory() returns nothing unless all three are found.
 * forLocale() maps a locale to a folder under the root, for example "en_US" to "en-us", and falls
 * back to the language alone, "en". The acoustic-model check keeps out folders PocketSphinx would
 * end the process on.
 */
#include "Platform/Linux/PocketSphinxModel.h"

#include <QDir>
#include <QFileInfo>

namespace mirelo {

namespace {

// The first non-empty file matching `filter`, in name order, or an empty string.
QString firstFile(const QDir& directory, const QString& filter) {
    // Name order makes the choice repeatable when several files match.
    for (const QFileInfo& file : directory.entryInfoList({filter}, QDir::Files, QDir::Name)) {
        if (file.size() > 0) {
            return file.filePath();
        }
    }
    return {};
}

bool hasFile(const QDir& directory, const QString& name) {
    const QFileInfo file(directory.filePath(name));
    return file.isFile() && file.size() > 0;
}

// PocketSphinx ends the whole process when one of these is missing or empty, so a model
// without them is not offered at all.
bool isCompleteAcousticModel(const QDir& directory) {
    for (const char* name : {"mdef", "means", "variances", "transition_matrices", "noisedict"}) {
        if (!hasFile(directory, QString::fromLatin1(name))) {
            return false;
        }
    }
    // Either of the two mixture-weight files is enough.
    return hasFile(directory, QStringLiteral("sendump")) ||
           hasFile(directory, QStringLiteral("mixture_weights"));
}

} // namespace

QString PocketSphinxModel::defaultRoot() {
    return QStringLiteral("/usr/share/pocketsphinx/model");
}

std::optional<PocketSphinxModel> PocketSphinxModel::inDirectory(const QString& directory) {
    const QDir dir(directory);
    if (directory.isEmpty() || !dir.exists()) {
        return std::nullopt;
    }
    PocketSphinxModel model;
    model.directory = dir.absolutePath();
    // Takes the first complete subfolder in name order.
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (isCompleteAcousticModel(QDir(dir.filePath(name)))) {
            model.acousticModelDirectory = dir.filePath(name);
            break;
        }
    }
    // The word model named after the folder; a phone model ("*-phone.lm.bin") lies beside it.
    model.languageModelFile = hasFile(dir, dir.dirName() + QStringLiteral(".lm.bin"))
                                  ? dir.filePath(dir.dirName() + QStringLiteral(".lm.bin"))
                                  : firstFile(dir, QStringLiteral("*.lm.bin"));
    // If the fallback picked a phone model, no word model is used and the folder is rejected; the
    // search does not look past it.
    if (model.languageModelFile.endsWith(QLatin1String("-phone.lm.bin"))) {
        model.languageModelFile.clear();
    }
    model.dictionaryFile = firstFile(dir, QStringLiteral("*.dict"));
    if (model.acousticModelDirectory.isEmpty() || model.languageModelFile.isEmpty() ||
        model.dictionaryFile.isEmpty()) {
        return std::nullopt;
    }
    return model;
}

std::optional<PocketSphinxModel> PocketSphinxModel::forLocale(const QString& root, const QLocale& locale) {
    // For example, QLocale "pt_BR" gives "pt-br".
    const QString name = locale.name().toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
    if (auto model = inDirectory(QDir(root).filePath(name))) {
        return model;
    }
    const QString language = name.section(QLatin1Char('-'), 0, 0);
    // The comparison keeps a bare language such as "en" from being tried twice.
    if (language != name && !language.isEmpty()) {
        return inDirectory(QDir(root).filePath(language));
    }
    return std::nullopt;
}

} // namespace mirelo
