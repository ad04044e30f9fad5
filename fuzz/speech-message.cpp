// The messages of the streaming speech socket: each decoder takes any bytes, and the turn
// and error decoders agree with the type decoder on the type.

#include "FuzzInput.h"
#include "Voice/AssemblyAIStreamingTranscriptionSession.h"

using namespace mirelo;
using Session = AssemblyAIStreamingTranscriptionSession;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray message(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto type = Session::decodeMessageType(message);
    const auto turn = Session::decodeTurnMessage(message);
    const auto error = Session::decodeErrorMessage(message);
    FUZZ_CHECK(!turn || (type && turn->type == *type));
    FUZZ_CHECK(!error || (type && error->type == *type));
    return 0;
}
