/*
 * Builds players that all share one PulseConnection, created here with a two-second connect limit;
 * its loop starts only when a player first uses it. Both bytes and files are decoded as MP3
 * through Mp3Decoder, and each player holds its own reference to the connection.
 */
#include "Platform/Linux/PulseAudioOutput.h"

#include "Audio/Mp3Decoder.h"
#include "Platform/Linux/PulseConnection.h"
#include "Support/PlatformError.h"

#include <QFile>

namespace mirelo {

namespace {
// Local servers answer within milliseconds.
constexpr double kConnectTimeoutSeconds = 2.0;
} // namespace

// The server of PULSE_SERVER, else the user's.
PulseAudioOutput::PulseAudioOutput()
    : m_connection(std::make_shared<PulseConnection>(QString(), kConnectTimeoutSeconds)) {}

PulseAudioOutput::~PulseAudioOutput() = default;

std::unique_ptr<AudioPlayer> PulseAudioOutput::playerWithData(const QByteArray& data) {
    return playerWithSource(std::make_unique<Mp3Decoder>(data));
}

std::unique_ptr<AudioPlayer> PulseAudioOutput::playerWithContentsOfFile(const QString& path) {
    QFile file(path);
    // A file that can't be opened throws a PlatformError with code -2 and Qt's error text.
    // Otherwise its whole contents go through the MP3 path.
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
