#pragma once

// Decodes a whole MP3 (with libmpg123) into PCM. Encoder delay and padding are removed
// when the file says how much there is, so a tone comes out with its own length.
// Threading: any thread; keeps no state between calls.

#include "Platform/Linux/PcmAudio.h"

namespace mirelo {

class Mp3Decoder {
public:
    // Throws PlatformError (domain "AudioPlayer", code -1) when `data` holds no MPEG audio.
    static PcmAudio decode(const QByteArray& data);
};

} // namespace mirelo
