// The part of libmpg123's and libspeexdsp's interfaces the decoder and the converter call,
// forwarded to the libraries opened on first use (see DeferredAudioLibraries.h).

#include "Audio/DeferredAudioLibraries.h"

#include <mpg123.h>
#include <speex/speex_resampler.h>

namespace mirelo {

// A function-local static: one DeferredLibrary per library for the whole process, constructed on
// the first call, which C++ makes thread-safe for such statics.
DeferredLibrary& mpg123Library() {
    // The versioned soname, the file name the library's runtime package installs.
    static DeferredLibrary library("libmpg123.so.0");
    return library;
}

DeferredLibrary& speexDspLibrary() {
    static DeferredLibrary library("libspeexdsp.so.1");
    return library;
}

} // namespace mirelo

// Each use hands MIRELO_DEFERRED_FUNCTION the library, then the return type, the function's name,
// its parameter list and the argument list passed on, as the lines below show.
#define MPG123(...) MIRELO_DEFERRED_FUNCTION(mirelo::mpg123Library(), __VA_ARGS__)
#define SPEEXDSP(...) MIRELO_DEFERRED_FUNCTION(mirelo::speexDspLibrary(), __VA_ARGS__)

extern "C" {

// Defined inside extern "C", so each one carries the C name and signature declared in mpg123.h or
// speex_resampler.h. The decoder's and the converter's calls therefore bind to these forwarders
// rather than to the libraries themselves.
MPG123(void, mpg123_delete, (mpg123_handle * mh), (mh))
MPG123(int, mpg123_feed, (mpg123_handle * mh, const unsigned char* in, size_t size), (mh, in, size))
MPG123(int, mpg123_format, (mpg123_handle * mh, long rate, int channels, int encodings),
       (mh, rate, channels, encodings))
MPG123(int, mpg123_format_none, (mpg123_handle * mh), (mh))
MPG123(int, mpg123_getformat, (mpg123_handle * mh, long* rate, int* channels, int* encoding),
       (mh, rate, channels, encoding))
MPG123(mpg123_handle*, mpg123_new, (const char* decoder, int* error), (decoder, error))
MPG123(int, mpg123_open_feed, (mpg123_handle * mh), (mh))
MPG123(int, mpg123_param2, (mpg123_handle * mh, int type, long value, double fvalue),
       (mh, type, value, fvalue))
MPG123(const char*, mpg123_plain_strerror, (int errcode), (errcode))
MPG123(void, mpg123_rates, (const long** list, size_t* number), (list, number))
MPG123(int, mpg123_read, (mpg123_handle * mh, void* outmemory, size_t outmemsize, size_t* done),
       (mh, outmemory, outmemsize, done))
MPG123(const char*, mpg123_strerror, (mpg123_handle * mh), (mh))

SPEEXDSP(void, speex_resampler_destroy, (SpeexResamplerState * st), (st))
SPEEXDSP(SpeexResamplerState*, speex_resampler_init,
         (spx_uint32_t nb_channels, spx_uint32_t in_rate, spx_uint32_t out_rate, int quality, int* err),
         (nb_channels, in_rate, out_rate, quality, err))
SPEEXDSP(int, speex_resampler_process_float,
         (SpeexResamplerState * st, spx_uint32_t channel_index, const float* in, spx_uint32_t* in_len,
          float* out, spx_uint32_t* out_len),
         (st, channel_index, in, in_len, out, out_len))
SPEEXDSP(int, speex_resampler_skip_zeros, (SpeexResamplerState * st), (st))

} // extern "C"
