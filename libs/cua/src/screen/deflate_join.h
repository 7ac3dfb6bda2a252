// Joining independently compressed deflate streams into one: every stream but
// the last has its final block turned into an ordinary one and is ended with an
// empty stored block (what a sync flush writes), so the next stream starts on a
// byte boundary and the pieces decode as one stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cua::screen {

// Where a raw deflate stream's final block begins and where it ends, in bits
// from the start; empty when the data is not one complete deflate stream.
struct FinalBlock {
  std::size_t header_bit = 0;  // the BFINAL bit
  std::size_t end_bit = 0;     // just after the block's end-of-block code
};
std::optional<FinalBlock> find_final_block(std::span<const std::uint8_t> stream);

// Rewrites a complete raw deflate stream in place so that another stream may
// follow it: BFINAL cleared, the stream cut after its last block and ended with
// an empty stored block. False when the data is not one complete deflate stream.
bool end_with_sync_flush(std::vector<std::uint8_t>& stream);

// Adler-32 of A followed by B, from the checksums of each and B's length.
std::uint32_t adler32_combine(std::uint32_t adler_a, std::uint32_t adler_b, std::size_t length_b);

}  // namespace cua::screen
