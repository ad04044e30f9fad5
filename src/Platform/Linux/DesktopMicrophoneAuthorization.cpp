/*
 * Reports the microphone as always authorized and speech recognition as authorized only while a
 * PocketSphinx model is found in the chosen directory. The request methods ask nothing; they
 * return at once what the status methods report.
 */
#include "Platform/Linux/DesktopMicrophoneAuthorization.h"

#include "Platform/Linux/PocketSphinxModel.h"

#include <QDir>

namespace mirelo {

QString DesktopMicrophoneAuthorization::defaultSpeechModelDirectory() {
    // The model the on-device recogniser would choose: the current locale's, else en-US.
    const QString root = PocketSphinxModel::defaultRoot();
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    for (const QLocale& locale : {QLocale(), english}) {
        if (const auto model = PocketSphinxModel::forLocale(root, locale)) {
            return model->directory;
        }
    }
    // Used when no model is found for either locale. The directory may then hold no model, and
    // speechRecognitionStatus() reports denied.
    return QDir(root).filePath(QStringLiteral("en-us"));
}

DesktopMicrophoneAuthorization::DesktopMicrophoneAuthorization(QString speechModelDirectory)
    : m_speechModelDirectory(std::move(speechModelDirectory)) {}

AuthorizationStatus DesktopMicrophoneAuthorization::microphoneStatus() const {
    return AuthorizationStatus::authorized;
}

Task<bool> DesktopMicrophoneAuthorization::requestMicrophoneAccess() {
    co_return true;
}

AuthorizationStatus DesktopMicrophoneAuthorization::speechRecognitionStatus() const {
    return PocketSphinxModel::inDirectory(m_speechModelDirectory) ? AuthorizationStatus::authorized
                                                                  : AuthorizationStatus::denied;
}

Task<AuthorizationStatus> DesktopMicrophoneAuthorization::requestSpeechRecognitionAuthorization() {
    co_return speechRecognitionStatus();
}

} // namespace mirelo
