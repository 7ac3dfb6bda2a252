// Per-thread working memory for the image path, reused from call to call. A fresh
// multi-megabyte buffer costs a page fault for every 4 KiB on first touch, which on some
// systems takes longer than decoding or compressing the data in it; the scanline,
// filter and deflate buffers are therefore kept per thread (up to 64 MiB each) and handed
// out as leases. A lease must end on the thread that took it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace cua::screen {

enum class ScratchRole : std::uint8_t { Scanlines, JoinedData, Filtered, Deflated };

class ScratchLease {
 public:
  ScratchLease() = default;
  // At least `bytes` bytes of uninitialised memory.
  ScratchLease(ScratchRole role, std::size_t bytes);
  ~ScratchLease();
  ScratchLease(ScratchLease&& other) noexcept;
  ScratchLease& operator=(ScratchLease&& other) noexcept;
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  [[nodiscard]] std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

  struct Slot;  // one per role and thread

 private:
  void give_back();

  Slot* slot_ = nullptr;                  // the thread's slot, or nullptr for a private buffer
  std::unique_ptr<std::uint8_t[]> own_;   // a private buffer when the slot was busy
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace cua::screen
