// The part of eSpeak NG's interface the system voice calls, forwarded to the library opened on
// first use (see DeferredLibraries.h).

#include "Platform/Linux/DeferredLibraries.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

namespace mirelo {

// A function-local static, so the library object is made on first use, once, in a thread-safe way,
// and every forwarded entry point shares it.
DeferredLibrary& espeakLibrary() {
    static DeferredLibrary library("libespeak-ng.so.1");
    return library;
}

} // namespace mirelo

// ESPEAK(return type, name, parameter list, argument list) defines a function with that name and
// signature that forwards its arguments to espeakLibrary().
#define ESPEAK(...) MIRELO_DEFERRED_FUNCTION(mirelo::espeakLibrary(), __VA_ARGS__)

extern "C" {

// Each signature must match the declaration in the included eSpeak NG headers. Inside extern "C" a
// different one cannot become an overload, so a mismatch does not compile.
ESPEAK(void, espeak_SetSynthCallback, (t_espeak_callback * SynthCallback), (SynthCallback))
ESPEAK(void, espeak_ng_ClearErrorContext, (espeak_ng_ERROR_CONTEXT * context), (context))
ESPEAK(int, espeak_ng_GetSampleRate, (void), ())
ESPEAK(void, espeak_ng_GetStatusCodeMessage, (espeak_ng_STATUS status, char* buffer, size_t length),
       (status, buffer, length))
ESPEAK(espeak_ng_STATUS, espeak_ng_Initialize, (espeak_ng_ERROR_CONTEXT * context), (context))
ESPEAK(espeak_ng_STATUS, espeak_ng_InitializeOutput,
       (espeak_ng_OUTPUT_MODE output_mode, int buffer_length, const char* device),
       (output_mode, buffer_length, device))
ESPEAK(void, espeak_ng_InitializePath, (const char* path), (path))
ESPEAK(espeak_ng_STATUS, espeak_ng_SetVoiceByName, (const char* name), (name))
ESPEAK(espeak_ng_STATUS, espeak_ng_Synthesize,
       (const void* text, size_t size, unsigned int position, espeak_POSITION_TYPE position_type,
        unsigned int end_position, unsigned int flags, unsigned int* unique_identifier, void* user_data),
       (text, size, position, position_type, end_position, flags, unique_identifier, user_data))

} // extern "C"
