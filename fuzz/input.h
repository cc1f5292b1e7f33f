// Takes typed values off the front of a fuzzer's input; past its end every read gives zeros.
#ifndef TEMBRIX_FUZZ_INPUT_H
#define TEMBRIX_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <class T>
    T take() {
        T value{};
        const std::size_t n = size_ < sizeof value ? size_ : sizeof value;
        std::memcpy(&value, data_, n);
        data_ += n;
        size_ -= n;
        return value;
    }
    // A number in 0 .. limit - 1.
    std::size_t below(std::size_t limit) { return limit ? take<std::uint32_t>() % limit : 0; }
    std::ptrdiff_t between(std::ptrdiff_t low, std::ptrdiff_t high) {
        return low + static_cast<std::ptrdiff_t>(below(static_cast<std::size_t>(high - low + 1)));
    }
    const std::uint8_t* rest() const { return data_; }
    std::size_t rest_size() const { return size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

#endif  // TEMBRIX_FUZZ_INPUT_H
