// Test memory that ends at an unreadable, unwritable page, for kernels that must not touch a
// byte past the end of their rows.
#ifndef TEMBRIX_TESTS_NATIVE_GUARDED_BYTES_H
#define TEMBRIX_TESTS_NATIVE_GUARDED_BYTES_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

// Bytes whose last one is followed by a page that can be neither read nor written: whatever
// instruction reads or writes past the end faults, a masked vector load or store whose mask is
// wrong included.
class GuardedBytes {
  public:
    explicit GuardedBytes(std::size_t size) : size_(size) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        mapped_ = ((size + page_ - 1) / page_ + 1) * page_;
        void* base =
            mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) fail("mmap");
        base_ = static_cast<char*>(base);
        if (mprotect(base_ + mapped_ - page_, page_, PROT_NONE) != 0) fail("mprotect");
        data_ = base_ + mapped_ - page_ - size;
    }
    ~GuardedBytes() {
        if (base_) munmap(base_, mapped_);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    char* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    [[noreturn]] static void fail(const char* call) {
        std::perror(call);
        std::abort();
    }

    std::size_t size_, page_ = 0, mapped_ = 0;
    char* base_ = nullptr;
    char* data_ = nullptr;
};

#endif  // TEMBRIX_TESTS_NATIVE_GUARDED_BYTES_H
