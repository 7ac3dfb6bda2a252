#include "screen/scratch.h"

#include <array>
#include <utility>

namespace cua::screen {

// Buffers above this size are not kept after use.
constexpr std::size_t kRetainBytes = std::size_t{64} << 20;

struct ScratchLease::Slot {
  std::unique_ptr<std::uint8_t[]> memory;
  std::size_t capacity = 0;
  bool leased = false;
};

namespace {

ScratchLease::Slot* thread_slot(ScratchRole role);

}  // namespace

ScratchLease::ScratchLease(ScratchRole role, std::size_t bytes) : size_(bytes) {
  Slot* slot = thread_slot(role);
  if (slot->leased) {  // a second lease of the same role on this thread: its own buffer
    own_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    data_ = own_.get();
    return;
  }
  if (slot->capacity < bytes) {
    // Free first so old and new never coexist; if the allocation throws, the
    // slot must not still claim the old capacity.
    slot->memory.reset();
    slot->capacity = 0;
    slot->memory = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    slot->capacity = bytes;
  }
  slot->leased = true;
  slot_ = slot;
  data_ = slot->memory.get();
}

ScratchLease::~ScratchLease() { give_back(); }

ScratchLease::ScratchLease(ScratchLease&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)),
      own_(std::move(other.own_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

ScratchLease& ScratchLease::operator=(ScratchLease&& other) noexcept {
  if (this != &other) {
    give_back();
    slot_ = std::exchange(other.slot_, nullptr);
    own_ = std::move(other.own_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ScratchLease::give_back() {
  if (slot_ != nullptr) {
    slot_->leased = false;
    if (slot_->capacity > kRetainBytes) {
      slot_->memory.reset();
      slot_->capacity = 0;
    }
    slot_ = nullptr;
  }
  own_.reset();
  data_ = nullptr;
  size_ = 0;
}

namespace {

ScratchLease::Slot* thread_slot(ScratchRole role) {
  thread_local std::array<ScratchLease::Slot, 4> slots;
  return &slots[static_cast<std::size_t>(role)];
}

}  // namespace

}  // namespace cua::screen
