#include "Platform/Linux/PulseMicrophoneAuthorization.h"

#include "Platform/Linux/PocketSphinxModel.h"
#include "Platform/Linux/PulseConnection.h"
#include "Support/PlatformError.h"

#include <QDir>

namespace mirelo {

namespace {
constexpr double probeTimeoutSeconds = 1.0;
}

QString PulseMicrophoneAuthorization::defaultSpeechModelDirectory() {
    // The model the on-device recogniser would choose: the current locale's, else en-US.
    const QString root = PocketSphinxModel::defaultRoot();
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    for (const QLocale& locale : {QLocale(), english}) {
        if (const auto model = PocketSphinxModel::forLocale(root, locale)) {
            return model->directory;
        }
    }
    return QDir(root).filePath(QStringLiteral("en-us"));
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
    return PocketSphinxModel::inDirectory(m_speechModelDirectory) ? AuthorizationStatus::authorized
                                                                  : AuthorizationStatus::denied;
}

Task<AuthorizationStatus> PulseMicrophoneAuthorization::requestSpeechRecognitionAuthorization() {
    co_return speechRecognitionStatus();
}

} // namespace mirelo
