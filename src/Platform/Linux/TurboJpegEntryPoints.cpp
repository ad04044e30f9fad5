// The part of TurboJPEG's interface the screen capture calls, forwarded to the library opened
// at the first capture (see DeferredLibraries.h).

#include "Platform/Linux/DeferredLibraries.h"

#include <turbojpeg.h>

namespace mirelo {

DeferredLibrary& turboJpegLibrary() {
    static DeferredLibrary library("libturbojpeg.so.0");
    return library;
}

} // namespace mirelo

#define TURBOJPEG(...) MIRELO_DEFERRED_FUNCTION(mirelo::turboJpegLibrary(), __VA_ARGS__)

extern "C" {

TURBOJPEG(int, tjCompress2,
          (tjhandle handle, const unsigned char* srcBuf, int width, int pitch, int height, int pixelFormat,
           unsigned char** jpegBuf, unsigned long* jpegSize, int jpegSubsamp, int jpegQual, int flags),
          (handle, srcBuf, width, pitch, height, pixelFormat, jpegBuf, jpegSize, jpegSubsamp, jpegQual,
           flags))
TURBOJPEG(int, tjDestroy, (tjhandle handle), (handle))
TURBOJPEG(void, tjFree, (unsigned char* buffer), (buffer))
TURBOJPEG(tjhandle, tjInitCompress, (void), ())

} // extern "C"
