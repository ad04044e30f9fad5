#include "Audio/Mp3Decoder.h"

#include "Audio/DeferredAudioLibraries.h"
#include "Support/PlatformError.h"

#include <mpg123.h>
#include <tuple>
#include <vector>

namespace mirelo {

namespace {

[[noreturn]] void failUndecodable(const QString& reason) {
    throw PlatformError(QStringLiteral("AudioPlayer"), -1,
                        QStringLiteral("The audio data could not be decoded."), reason);
}

} // namespace

void Mp3Decoder::HandleDeleter::operator()(mpg123_handle* handle) const {
    mpg123_delete(handle);
}

Mp3Decoder::Mp3Decoder(QByteArray data)
    : m_data(std::move(data)) {
    // Nothing is wrong with the data then: the error names the missing decoder.
    if (const auto problem = mpg123Library().problem()) {
        throw PlatformError(QStringLiteral("AudioPlayer"), -3, *problem);
    }
    // Bytes count as audio once a first frame decodes; that also gives the format.
    rewind();
    if (!m_handle) {
        failUndecodable(QStringLiteral("the MP3 decoder could not be created"));
    }
    std::vector<float> firstFrame(2 * 1152);
    for (;;) {
        size_t produced = 0;
        const int result = mpg123_read(m_handle.get(), reinterpret_cast<unsigned char*>(firstFrame.data()),
                                       firstFrame.size() * sizeof(float), &produced);
        if (produced > 0) {
            break;
        }
        if (result == MPG123_NEW_FORMAT) {
            std::tie(m_sampleRate, m_channelCount) = currentFormat();
            continue;
        }
        if (result != MPG123_OK) {
            failUndecodable(result == MPG123_ERR ? QString::fromUtf8(mpg123_strerror(m_handle.get()))
                                                 : QStringLiteral("no MPEG audio frames"));
        }
    }
    if (m_channelCount == 0) {
        failUndecodable(QStringLiteral("no audio format"));
    }
    rewind();
}

Mp3Decoder::~Mp3Decoder() = default;

std::pair<int, int> Mp3Decoder::currentFormat() const {
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    mpg123_getformat(m_handle.get(), &rate, &channels, &encoding);
    return {static_cast<int>(rate), channels};
}

void Mp3Decoder::rewind() {
    // A new decoder each time: one that has read to the end can decode the same bytes
    // differently once its feed is reopened (a file whose LAME header trims it to nothing
    // gave no frames the first time and a frame the second).
    m_handle.reset(mpg123_new(nullptr, nullptr));
    m_ended = !m_handle;
    if (m_ended) {
        return;
    }
    mpg123_param(m_handle.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Float output at the stream's own rate and channel count; PulseAudio converts.
    mpg123_format_none(m_handle.get());
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i) {
        mpg123_format(m_handle.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
    m_ended = mpg123_open_feed(m_handle.get()) != MPG123_OK ||
              mpg123_feed(m_handle.get(), reinterpret_cast<const unsigned char*>(m_data.constData()),
                          static_cast<size_t>(m_data.size())) != MPG123_OK;
}

qsizetype Mp3Decoder::read(float* frames, qsizetype frameCount) {
    const auto wanted = static_cast<size_t>(frameCount * bytesPerFrame());
    size_t filled = 0;
    while (filled < wanted && !m_ended) {
        size_t produced = 0;
        const int result = mpg123_read(m_handle.get(), reinterpret_cast<unsigned char*>(frames) + filled,
                                       wanted - filled, &produced);
        filled += produced;
        if (result == MPG123_OK) {
            continue;
        }
        if (result == MPG123_NEW_FORMAT) {
            m_ended = currentFormat() != std::pair(m_sampleRate, m_channelCount);
            continue;
        }
        // All bytes decoded (NEED_MORE, DONE) or the rest is damaged: the sound ends here.
        m_ended = true;
    }
    return static_cast<qsizetype>(filled) / bytesPerFrame();
}

} // namespace mirelo
