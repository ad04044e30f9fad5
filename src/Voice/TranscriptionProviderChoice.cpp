/*
 * Picks the transcription provider and reads the string settings it needs. infoPlistStringValue()
 * tries the bundle's loaded info dictionary first and the Info.plist file second.
 * resolveTranscriptionProvider() compares the lower-cased setting with "apple" and "openai". When
 * the chosen factory is missing, or the upload provider is unconfigured, it logs and falls back to
 * the streaming provider. makeTranscriptionProvider() adds a log line naming the result.
 */
#include "Voice/TranscriptionProviderChoice.h"

#include "Support/Bundle.h"
#include "Support/Log.h"
#include "Support/PropertyList.h"
#include "Voice/UnavailableTranscriptionProvider.h"

namespace mirelo {

namespace {

const QString streamingDisplayName = QStringLiteral("AssemblyAI");

std::optional<QString> usableString(const QVariant& value) {
    // Only values of type QString count; numbers or booleans in the plist yield nothing.
    if (value.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    QString trimmed = value.toString().trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    return trimmed;
}

std::unique_ptr<DovanTranscriptionProvider>
makeStreamingProvider(const TranscriptionProviderFactories& factories) {
    if (factories.streaming) {
        return factories.streaming();
    }
    return std::make_unique<UnavailableTranscriptionProvider>(streamingDisplayName);
}

} // namespace

std::optional<QString> infoPlistStringValue(const Bundle& bundle, const QString& key) {
    // A blank or missing dictionary value falls through to reading the file.
    if (auto value = usableString(bundle.infoDictionary().value(key))) {
        return value;
    }
    const QString path = bundle.pathForResource(QStringLiteral("Info"), QStringLiteral("plist"));
    if (path.isEmpty()) {
        return std::nullopt;
    }
    const auto root = PropertyList::readFile(path);
    // An unreadable file, or one whose root is not a dictionary, yields nothing.
    if (!root || root->typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    return usableString(root->toMap().value(key));
}

std::unique_ptr<DovanTranscriptionProvider>
resolveTranscriptionProvider(const TranscriptionProviderFactories& factories) {
    const auto setting =
        factories.bundle != nullptr
            ? infoPlistStringValue(*factories.bundle, QStringLiteral("VoiceTranscriptionProvider"))
            : std::nullopt;
    // The match ignores case, so "OpenAI" and "openai" choose the same provider. A missing or
    // unknown value falls through to the streaming provider.
    const QString choice = setting.value_or(QString()).toLower();

    if (choice == QLatin1String("apple")) {
        if (factories.onDevice) {
            return factories.onDevice();
        }
        logLine(
            QStringLiteral("⚠️ Transcription: Apple Speech preferred but not available, falling back"));
        logLine(QStringLiteral("⚠️ Transcription: using AssemblyAI as fallback"));
        return makeStreamingProvider(factories);
    }
    if (choice == QLatin1String("openai")) {
        auto upload = factories.upload ? factories.upload() : nullptr;
        // An upload provider that was built but is not configured is discarded, and the code falls
        // back after logging.
        if (upload && upload->isConfigured()) {
            return upload;
        }
        logLine(QStringLiteral("⚠️ Transcription: OpenAI preferred but not configured, falling back"));
        logLine(QStringLiteral("⚠️ Transcription: using AssemblyAI as fallback"));
    }
    return makeStreamingProvider(factories);
}

std::unique_ptr<DovanTranscriptionProvider>
makeTranscriptionProvider(const TranscriptionProviderFactories& factories) {
    auto provider = resolveTranscriptionProvider(factories);
    logLine(QStringLiteral("🎙️ Transcription: using ") + provider->displayName());
    return provider;
}

} // namespace mirelo
