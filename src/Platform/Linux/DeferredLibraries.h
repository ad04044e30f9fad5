#pragma once

// The sound, speech and JPEG libraries of the Linux platform, opened on first use rather than
// at start: the program is not linked with them, and the functions it calls are defined by
// entry points of our own that forward to the opened library (the *EntryPoints.cpp files).
// Together with what they bring (libsndfile and its codecs, BLAS and LAPACK, ALSA...) they
// would be some forty libraries loaded before main(). Each feature asks problem() before its
// first call and takes its quiet path, naming the library, when it cannot be had.

#include "Support/DeferredLibrary.h"

namespace mirelo {

DeferredLibrary& pulseLibrary();
DeferredLibrary& espeakLibrary();
// PocketSphinx and the sphinxbase library it is built on.
DeferredLibrary& pocketSphinxLibrary();
DeferredLibrary& sphinxBaseLibrary();
DeferredLibrary& turboJpegLibrary();

} // namespace mirelo
