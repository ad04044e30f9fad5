#pragma once

// The choice of transcription provider from the "VoiceTranscriptionProvider" setting of the
// bundle's Info.plist, and the Info.plist lookup it shares with the upload provider.
// Main thread only.

#include "Voice/DovanTranscriptionProvider.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace mirelo {

class Bundle;

// How the program builds each provider it has; the application supplies them. An empty
// factory is a provider this build does not have: the choice then falls back to the
// streaming provider, logging why. The upload provider counts as usable when its
// isConfigured() says it holds an API key and the upload service's host.
struct TranscriptionProviderFactories {
    using Factory = std::function<std::unique_ptr<DovanTranscriptionProvider>()>;
    Factory streaming; // "AssemblyAI", the default
    Factory upload;    // "OpenAI"
    Factory onDevice;  // "Apple Speech"
    // Whose Info.plist names the provider; without one the default is used.
    const Bundle* bundle = nullptr;
};

// A trimmed, non-empty string from the bundle's info dictionary, else from its "Info.plist"
// resource; nothing otherwise.
std::optional<QString> infoPlistStringValue(const Bundle& bundle, const QString& key);

std::unique_ptr<DovanTranscriptionProvider>
resolveTranscriptionProvider(const TranscriptionProviderFactories& factories);

// resolveTranscriptionProvider() and the log line naming the provider in use.
std::unique_ptr<DovanTranscriptionProvider>
makeTranscriptionProvider(const TranscriptionProviderFactories& factories);

} // namespace mirelo
