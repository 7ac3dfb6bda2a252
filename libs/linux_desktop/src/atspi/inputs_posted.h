// How many times this process has sent input to the desktop (pointer, keys, a
// window brought forward). A toolkit that does not tell of every change may
// have changed after any of them, though no event said so.
#pragma once

#include <atomic>
#include <cstdint>

namespace linux_desktop {

inline std::atomic<std::uint64_t> g_inputs_posted{0};

inline void note_input_posted() { g_inputs_posted.fetch_add(1, std::memory_order_relaxed); }
inline std::uint64_t inputs_posted() { return g_inputs_posted.load(std::memory_order_relaxed); }

}  // namespace linux_desktop
