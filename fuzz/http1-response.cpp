// The HTTP/1.x response reader over pieces cut anywhere: the same outcome whatever the cuts
// (status, fields, body, where it stopped), never more body than input, and a response that
// is neither complete nor failed has used every byte. The input starts with a flag byte (bit
// 0: the response answers HEAD) and the cuts (a count, then 16-bit positions); the rest is
// what the server sent.

#include "FuzzInput.h"
#include "Support/Http1ResponseParser.h"

#include <vector>

using namespace mirelo;
using mirelo::fuzz::FuzzInput;

namespace {

struct Outcome {
    bool complete = false;
    bool failed = false;
    bool completeAtClose = false;
    QString failure;
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    qsizetype used = 0;

    bool operator==(const Outcome&) const = default;
};

Outcome read(QByteArrayView stream, const std::vector<qsizetype>& cuts, bool answersHead) {
    Http1ResponseParser parser(answersHead);
    Outcome outcome;
    qsizetype start = 0;
    auto feed = [&](qsizetype end) {
        const QByteArrayView piece = stream.sliced(start, end - start);
        const qsizetype used = parser.feed(piece, outcome.body);
        FUZZ_CHECK(used >= 0 && used <= piece.size());
        FUZZ_CHECK(used == piece.size() || parser.isComplete() || parser.hasFailed());
        outcome.used += used;
        start = end;
        return used == piece.size();
    };
    bool open = true;
    for (const qsizetype cut : cuts) {
        if (!(open = feed(cut))) {
            break;
        }
    }
    if (open) {
        feed(stream.size());
    }
    outcome.complete = parser.isComplete();
    outcome.failed = parser.hasFailed();
    outcome.status = parser.hasHeaders() ? parser.statusCode() : 0;
    outcome.headers = parser.hasHeaders() ? parser.headers() : QList<QPair<QByteArray, QByteArray>>{};
    FUZZ_CHECK(outcome.body.size() <= outcome.used || parser.hasFailed());
    outcome.completeAtClose = parser.finishAtEndOfConnection();
    FUZZ_CHECK(outcome.completeAtClose == parser.isComplete());
    if (outcome.failed) {
        outcome.failure = parser.failure();
        outcome.used = -1; // how far a failed read got may depend on the cuts
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const bool answersHead = (input.take<uint8_t>() & 1) != 0;
    const std::vector<qsizetype> cuts = input.takeCuts();
    const QByteArrayView stream = input.rest();

    const Outcome whole = read(stream, {}, answersHead);
    FUZZ_CHECK(read(stream, cuts, answersHead) == whole);
    return 0;
}
