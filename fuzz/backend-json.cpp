// The backend proxy's answers (assistant profiles, login validation, memory session and
// context): every decoder takes any body and fails, if at all, only with the decoding error.

#include "Clients/BackendBodies.h"
#include "FuzzInput.h"
#include "Support/PlatformError.h"

using namespace mirelo;

namespace {

template <typename Decode> void decode(const QByteArray& body, Decode decoder) {
    try {
        decoder(body);
    } catch (const PlatformError& error) {
        FUZZ_CHECK(error.domain() == QLatin1String("JSONDecoding"));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    decode(body, decodeAssistantProfiles);
    decode(body, decodeValidatedUserId);
    decode(body, decodeCreatedSessionId);
    decode(body, decodeMemoryContext);
    return 0;
}
