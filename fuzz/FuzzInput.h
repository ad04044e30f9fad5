#pragma once

// What every harness shares: the entry point that libFuzzer (or ReplayMain.cpp) calls, a
// check that stops the run with a message when a property of the code under test does not
// hold, and a reader that takes typed values off the front of an input.

#include <QByteArrayView>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);               \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)

namespace mirelo::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size)
        : m_data(reinterpret_cast<const char*>(data))
        , m_size(size) {}

    // The next sizeof(T) bytes as a T; zero bytes stand in for what the input lacks.
    template <typename T> T take() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        const size_t count = std::min(sizeof(T), m_size - m_position);
        if (count > 0) {
            std::memcpy(&value, m_data + m_position, count);
        }
        m_position += count;
        return value;
    }

    // Up to `count` bytes.
    QByteArrayView takeBytes(size_t count) {
        const size_t taken = std::min(count, remaining());
        const QByteArrayView bytes(m_data + m_position, qsizetype(taken));
        m_position += taken;
        return bytes;
    }

    QByteArrayView rest() { return takeBytes(remaining()); }

    // Up to 15 places at which to cut what remains after them, in order (repeats allowed).
    // The input must be read to its end with rest() next.
    std::vector<qsizetype> takeCuts() {
        std::vector<qsizetype> cuts(take<uint8_t>() % 16);
        for (auto& cut : cuts) {
            cut = take<uint16_t>();
        }
        for (auto& cut : cuts) {
            cut %= qsizetype(remaining()) + 1;
        }
        std::sort(cuts.begin(), cuts.end());
        return cuts;
    }
    size_t remaining() const { return m_size - m_position; }

private:
    const char* m_data;
    size_t m_size;
    size_t m_position = 0;
};

} // namespace mirelo::fuzz
