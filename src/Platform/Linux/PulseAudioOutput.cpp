#include "Platform/Linux/PulseAudioOutput.h"

#include "Platform/Linux/Mp3Decoder.h"
#include "Platform/Linux/PulseAudioConnection.h"
#include "Support/PlatformError.h"

#include <QFile>

namespace mirelo {

PulseAudioOutput::PulseAudioOutput()
    : m_connection(std::make_shared<PulseAudioConnection>(QStringLiteral("Mirelo"))) {}

PulseAudioOutput::~PulseAudioOutput() = default;

std::unique_ptr<AudioPlayer> PulseAudioOutput::playerWithData(const QByteArray& data) {
    return playerWithSource(std::make_unique<Mp3Decoder>(data));
}

std::unique_ptr<AudioPlayer> PulseAudioOutput::playerWithContentsOfFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw PlatformError(QStringLiteral("AudioPlayer"), -2,
                            QStringLiteral("The audio file could not be opened."), file.errorString());
    }
    return playerWithData(file.readAll());
}

std::unique_ptr<PulseAudioPlayer> PulseAudioOutput::playerWithSource(std::unique_ptr<PcmSource> source) {
    return std::make_unique<PulseAudioPlayer>(m_connection, std::move(source));
}

} // namespace mirelo
