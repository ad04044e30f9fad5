// The streamed chat reply read from pieces cut anywhere: the text gathered must not depend
// on where the stream was cut, with the program's bounds and with small ones that cut it. The
// input starts with the cuts: a count (0 to 15), then that many 16-bit positions; the rest is
// the stream.

#include "Clients/ClaudeStreamReader.h"
#include "FuzzInput.h"

#include <algorithm>
#include <vector>

using namespace mirelo;
using mirelo::fuzz::FuzzInput;

namespace {

// Reads `stream` in the pieces between `cuts` (sorted offsets) as the chat client does.
QString readInPieces(QByteArrayView stream, const std::vector<qsizetype>& cuts, bool smallBounds = false) {
    ClaudeStreamReader reader = smallBounds ? ClaudeStreamReader(16, 128) : ClaudeStreamReader();
    qsizetype start = 0;
    for (const qsizetype cut : cuts) {
        if (!reader.append(stream.sliced(start, cut - start))) {
            return reader.text();
        }
        start = cut;
    }
    if (reader.append(stream.sliced(start))) {
        reader.finish();
    }
    FUZZ_CHECK(reader.isDone());
    return reader.text();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const std::vector<qsizetype> cuts = input.takeCuts();
    const QByteArrayView stream = input.rest();

    const QString whole = readInPieces(stream, {});
    FUZZ_CHECK(readInPieces(stream, cuts) == whole);
    const QString bounded = readInPieces(stream, {}, true);
    FUZZ_CHECK(bounded.toUtf8().size() <= 16 + 3);
    FUZZ_CHECK(readInPieces(stream, cuts, true) == bounded);
    if (stream.size() <= 4096) {
        std::vector<qsizetype> everyByte(size_t(stream.size()));
        for (qsizetype i = 0; i < stream.size(); ++i) {
            everyByte[size_t(i)] = i;
        }
        FUZZ_CHECK(readInPieces(stream, everyByte) == whole);
        FUZZ_CHECK(readInPieces(stream, everyByte, true) == bounded);
    }
    return 0;
}
