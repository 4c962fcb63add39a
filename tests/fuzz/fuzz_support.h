#pragma once
// What the fuzz targets share: a broken property prints what broke and aborts, which libFuzzer
// reports as a crash and saves the input that caused it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace duetline::fuzz {

inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "fuzz property broken: %s\n", property);
        std::abort();
    }
}

// Little-endian fields of the fuzzer's own record formats; a field cut short by the end of the
// input reads as zeros.
class ByteReader {
public:
    ByteReader(const uint8_t* bytes, size_t count) : data_(bytes), size_(count) {}

    size_t remaining() const { return size_ - pos_; }

    uint32_t take(size_t width) {
        uint32_t value = 0;
        for (size_t i = 0; i < width && pos_ < size_; ++i, ++pos_) {
            value |= static_cast<uint32_t>(data_[pos_]) << (8 * i);
        }
        return value;
    }

    // Up to `count` bytes in place; `count` shrinks to what the input still holds.
    const uint8_t* span(size_t& count) {
        if (count > remaining()) {
            count = remaining();
        }
        const uint8_t* start = data_ + pos_;
        pos_ += count;
        return start;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace duetline::fuzz
