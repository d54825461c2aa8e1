// Splits one fuzz input into the fields a harness needs.
#pragma once

#include <cstdint>
#include <string>

#include "bytes.h"

class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        return v;
    }
    // A field of up to 255 bytes, its length given by the byte before it.
    Bytes field() {
        std::size_t n = byte();
        n = std::min(n, size_ - std::min(pos_, size_));
        Bytes out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    std::string text() {
        Bytes b = field();
        return std::string(b.begin(), b.end());
    }
    Bytes rest() {
        Bytes out(data_ + std::min(pos_, size_), data_ + size_);
        pos_ = size_;
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};
