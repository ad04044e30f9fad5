/*
 * Decodes a whole MP3 in one call with libmpg123's feed mode: all the data is fed at once and then
 * read out in 64 KiB chunks. The output is interleaved float32 samples at the stream's own rate
 * and channel count. The first format reported sets the rate and channel count, and a later
 * different format ends decoding at that point. Every failure is thrown as a PlatformError
 * carrying the library's reason.
 */
#include "Platform/Linux/Mp3Decoder.h"

#include "Support/PlatformError.h"

#include <memory>
#include <mpg123.h>

namespace mirelo {

namespace {

const QString kErrorDomain = QStringLiteral("AudioPlayer");
const QString kUndecodableDescription = QStringLiteral("The audio data could not be decoded.");

// Frees the handle on every exit, including the throws from failUndecodable().
struct HandleDeleter {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};

[[noreturn]] void failUndecodable(const QString& reason) {
    throw PlatformError(kErrorDomain, -1, kUndecodableDescription, reason);
}

} // namespace

PcmAudio Mp3Decoder::decode(const QByteArray& data) {
    int error = MPG123_OK;
    std::unique_ptr<mpg123_handle, HandleDeleter> handle(mpg123_new(nullptr, &error));
    if (!handle) {
        failUndecodable(QString::fromUtf8(mpg123_plain_strerror(error)));
    }
    // MPG123_QUIET stops the library from printing its own messages.
    mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Float output at the stream's own rate and channel count; PulseAudio converts.
    mpg123_format_none(handle.get());
    // Every rate the library supports is allowed, mono or stereo, but float32 is the only
    // encoding, so the output never needs converting here.
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i) {
        mpg123_format(handle.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
    if (mpg123_open_feed(handle.get()) != MPG123_OK ||
        mpg123_feed(handle.get(), reinterpret_cast<const unsigned char*>(data.constData()),
                    static_cast<size_t>(data.size())) != MPG123_OK) {
        failUndecodable(QString::fromUtf8(mpg123_strerror(handle.get())));
    }

    PcmAudio audio;
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    for (;;) {
        size_t produced = 0;
        const int result = mpg123_read(handle.get(), reinterpret_cast<unsigned char*>(chunk.data()),
                                       static_cast<size_t>(chunk.size()), &produced);
        // Bytes may come with any result, including MPG123_NEW_FORMAT, so they are appended before
        // the result is examined.
        if (produced > 0) {
            audio.samples.append(chunk.constData(), static_cast<qsizetype>(produced));
        }
        if (result == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            mpg123_getformat(handle.get(), &rate, &channels, &encoding);
            // channelCount stays 0 until the first format is reported.
            if (audio.channelCount == 0) {
                audio.sampleRate = static_cast<int>(rate);
                audio.channelCount = channels;
            } else if (rate != audio.sampleRate || channels != audio.channelCount) {
                // A stream that changes format half-way is cut at the change rather than
                // played at the wrong speed.
                break;
            }
            continue;
        }
        if (result == MPG123_OK) {
            continue;
        }
        // All the input was fed up front, so a request for more input also means the end of the
        // stream.
        if (result == MPG123_NEED_MORE || result == MPG123_DONE) {
            break;
        }
        failUndecodable(QString::fromUtf8(mpg123_strerror(handle.get())));
    }
    if (audio.frameCount() == 0) {
        failUndecodable(QStringLiteral("no MPEG audio frames"));
    }
    // Drops a trailing partial frame. In stereo a frame is 8 bytes, so 1001 bytes make 125 frames
    // and are cut to 1000.
    audio.samples.truncate(audio.frameCount() * audio.bytesPerFrame());
    return audio;
}

} // namespace mirelo
