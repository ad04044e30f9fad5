// The property-list reader: any bytes give a value or a failure, and a failure says why.

#include "FuzzInput.h"
#include "Support/PropertyList.h"

using namespace mirelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QString error;
    const auto value =
        PropertyList::parse(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)), &error);
    FUZZ_CHECK(value.has_value() == error.isEmpty());
    return 0;
}
