// The line splitter over pieces cut anywhere: the same lines whatever the cuts, none empty
// and none holding a line break, and a stop after N lines hands on exactly the first N; a
// splitter with a bound on its lines does the same with no line past the bound. The input
// starts with the stop (0: none) and the cuts (a count, then 16-bit positions); the rest is
// the stream.

#include "Clients/LineSplitter.h"
#include "FuzzInput.h"

#include <QByteArrayList>
#include <algorithm>
#include <vector>

using namespace mirelo;
using mirelo::fuzz::FuzzInput;

namespace {

constexpr qsizetype kBound = 16;

QByteArrayList split(QByteArrayView stream, const std::vector<qsizetype>& cuts, qsizetype stopAfter,
                     qsizetype maxLineBytes = -1) {
    LineSplitter splitter(maxLineBytes);
    QByteArrayList lines;
    const auto onLine = [&lines, stopAfter](QByteArrayView line) {
        lines.append(line.toByteArray());
        return stopAfter == 0 || lines.size() < stopAfter;
    };
    qsizetype start = 0;
    for (const qsizetype cut : cuts) {
        if (!splitter.append(stream.sliced(start, cut - start), onLine)) {
            return lines;
        }
        start = cut;
    }
    if (splitter.append(stream.sliced(start), onLine)) {
        splitter.finish(onLine);
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const qsizetype stopAfter = input.take<uint8_t>() % 8;
    const std::vector<qsizetype> cuts = input.takeCuts();
    const QByteArrayView stream = input.rest();

    const QByteArrayList whole = split(stream, {}, 0);
    for (const QByteArray& line : whole) {
        FUZZ_CHECK(!line.isEmpty() && !line.contains('\n') && !line.contains('\r'));
    }
    const QByteArrayList expected = stopAfter == 0 ? whole : whole.mid(0, stopAfter);
    FUZZ_CHECK(split(stream, cuts, stopAfter) == expected);
    const QByteArrayList bounded = split(stream, {}, stopAfter, kBound);
    for (const QByteArray& line : bounded) {
        FUZZ_CHECK(!line.isEmpty() && line.size() <= kBound && !line.contains('\n') && !line.contains('\r'));
    }
    FUZZ_CHECK(split(stream, cuts, stopAfter, kBound) == bounded);
    if (stream.size() <= 4096) {
        std::vector<qsizetype> everyByte(size_t(stream.size()));
        for (qsizetype i = 0; i < stream.size(); ++i) {
            everyByte[size_t(i)] = i;
        }
        FUZZ_CHECK(split(stream, everyByte, stopAfter) == expected);
        FUZZ_CHECK(split(stream, everyByte, stopAfter, kBound) == bounded);
    }
    return 0;
}
