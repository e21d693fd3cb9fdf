// A fixed buffer that starts on a page boundary, for large reads and writes and the copies between
// them: the kernel's and memcpy's copies run several times slower when source and destination sit
// at different offsets within a cache line, which is what malloc's blocks give (16 bytes into a
// page for a large one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zorv {

inline constexpr size_t kPageAlign = 4096;

class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t size) { Reserve(size); }
  ~AlignedBuffer() { std::free(data_); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  // At least size bytes from data(); what was there before is not kept when it grows.
  void Reserve(size_t size) {
    if (size <= size_) return;
    const size_t rounded = (size + kPageAlign - 1) / kPageAlign * kPageAlign;
    void* p = std::aligned_alloc(kPageAlign, rounded);
    if (!p) throw std::bad_alloc();
    std::free(data_);
    data_ = static_cast<uint8_t*>(p);
    size_ = rounded;
  }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zorv
