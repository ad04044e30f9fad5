#include "Platform/Linux/PulseMicrophoneAuthorization.h"

#include "Platform/Linux/PulseConnection.h"
#include "Support/PlatformError.h"

#include <QDir>
#include <QFileInfo>

namespace mirelo {

namespace {
constexpr double probeTimeoutSeconds = 1.0;
}

QString PulseMicrophoneAuthorization::defaultSpeechModelDirectory() {
    return QStringLiteral("/usr/share/pocketsphinx/model/en-us");
}

PulseMicrophoneAuthorization::PulseMicrophoneAuthorization(QString sourceName, QString serverAddress,
                                                           QString speechModelDirectory)
    : m_sourceName(std::move(sourceName))
    , m_serverAddress(std::move(serverAddress))
    , m_speechModelDirectory(std::move(speechModelDirectory)) {}

PulseMicrophoneAuthorization::~PulseMicrophoneAuthorization() = default;

AuthorizationStatus PulseMicrophoneAuthorization::microphoneStatus() const {
    try {
        if (!m_connection) {
            m_connection = std::make_unique<PulseConnection>(m_serverAddress, probeTimeoutSeconds);
        }
        const auto source = m_connection->findSource(m_sourceName);
        return source && !source->isMonitor ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
    } catch (const PlatformError&) {
        return AuthorizationStatus::denied;
    }
}

Task<bool> PulseMicrophoneAuthorization::requestMicrophoneAccess() {
    co_return microphoneStatus() == AuthorizationStatus::authorized;
}

AuthorizationStatus PulseMicrophoneAuthorization::speechRecognitionStatus() const {
    const QDir model(m_speechModelDirectory);
    const bool installed = QFileInfo(model.filePath(QStringLiteral("en-us"))).isDir() &&
                           QFileInfo(model.filePath(QStringLiteral("en-us.lm.bin"))).isFile() &&
                           QFileInfo(model.filePath(QStringLiteral("cmudict-en-us.dict"))).isFile();
    return installed ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
}

Task<AuthorizationStatus> PulseMicrophoneAuthorization::requestSpeechRecognitionAuthorization() {
    co_return speechRecognitionStatus();
}

} // namespace mirelo
