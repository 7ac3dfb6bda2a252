// Helpers for checking the support facilities against outside programs
// (Debian's Python 3.11, b3sum).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace oracle {

inline constexpr const char* kPython = "/usr/bin/python3";

// Deterministic, irregular bytes (xorshift), different for every seed.
inline std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761U + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string hex_of(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs a Python program (hash randomisation off) with `input` on its standard
// input; returns its standard output, failing the test when it did not succeed.
inline std::string python(const std::string& program, const std::string& input) {
  testlib::RunOptions options;
  options.extra_env["PYTHONHASHSEED"] = "0";
  options.stdin_data = input;
  const auto result = testlib::run(kPython, {"-c", program}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

inline void write_file(const std::string& path, std::span<const std::uint8_t> data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace oracle
