#pragma once

// An AudioOutput for tests of what plays when: "decodes" only bytes that start with
// kAudioMagic and keeps account of every player it made.
// Threading: main thread.

#include "Platform/AudioOutput.h"
#include "Support/PlatformError.h"

#include <QFile>
#include <QList>

namespace mirelo::test {

class FakeAudioOutput;

class FakeAudioPlayer final : public AudioPlayer {
public:
    FakeAudioPlayer(FakeAudioOutput& output, QByteArray data);
    ~FakeAudioPlayer() override;

    bool play() override;
    void stop() override {
        ++m_stopCount;
        m_playing = false;
    }
    bool isPlaying() const override { return m_playing; }
    double volume() const override { return m_volume; }
    void setVolume(double volume) override { m_volume = volume; }

    // Drive: the last sample has been played.
    void finishPlaying() { m_playing = false; }

    const QByteArray& data() const { return m_data; }
    int playCount() const { return m_playCount; }
    int stopCount() const { return m_stopCount; }

private:
    FakeAudioOutput& m_output;
    QByteArray m_data;
    int m_playCount = 0;
    int m_stopCount = 0;
    bool m_playing = false;
    double m_volume = 1.0;
};

class FakeAudioOutput final : public AudioOutput {
public:
    static inline const QByteArray kAudioMagic = QByteArrayLiteral("ID3fake");
    static inline const QString kErrorDomain = QStringLiteral("FakeAudio");
    static constexpr int kErrorCode = 1954115647;
    static inline const QString kErrorDescription = QStringLiteral("The audio data could not be decoded.");

    std::unique_ptr<AudioPlayer> playerWithData(const QByteArray& data) override {
        if (!data.startsWith(kAudioMagic)) {
            throw PlatformError(kErrorDomain, kErrorCode, kErrorDescription);
        }
        ++m_createdCount;
        return std::make_unique<FakeAudioPlayer>(*this, data);
    }
    std::unique_ptr<AudioPlayer> playerWithContentsOfFile(const QString& path) override {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            throw PlatformError(kErrorDomain, -2, QStringLiteral("The file could not be read."));
        }
        return playerWithData(file.readAll());
    }

    // Drive: whether players can play (false: no sound server).
    void setCanPlay(bool canPlay) { m_canPlay = canPlay; }

    // Players made and not yet destroyed, oldest first.
    const QList<FakeAudioPlayer*>& livePlayers() const { return m_live; }
    int createdCount() const { return m_createdCount; }
    // Players destroyed without being stopped first.
    int releasedWhilePlayingCount() const { return m_releasedWhilePlaying; }

private:
    friend class FakeAudioPlayer;
    QList<FakeAudioPlayer*> m_live;
    int m_createdCount = 0;
    int m_releasedWhilePlaying = 0;
    bool m_canPlay = true;
};

inline FakeAudioPlayer::FakeAudioPlayer(FakeAudioOutput& output, QByteArray data)
    : m_output(output)
    , m_data(std::move(data)) {
    m_output.m_live.append(this);
}

inline bool FakeAudioPlayer::play() {
    ++m_playCount;
    m_playing = m_output.m_canPlay;
    return m_playing;
}

inline FakeAudioPlayer::~FakeAudioPlayer() {
    m_output.m_live.removeOne(this);
    m_output.m_releasedWhilePlaying += m_playing ? 1 : 0;
}

} // namespace mirelo::test
