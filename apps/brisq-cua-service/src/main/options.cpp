/*
 * Turns the command line into Options and takes the per-launch secret from the environment; each
 * yields a value or a message with which main exits before any socket is created.
 */
#include "options.h"

#include <charconv>
#include <cstdlib>

namespace service {
namespace {

// from_chars takes no sign or leading space, and the end check refuses leftovers: "1280" passes,
// "1280px" stops at "p", and "4294967296" fails as out of range.
std::expected<std::uint32_t, std::string> parse_u32(const std::string& text) {
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::unexpected("--max-image-long needs a whole number, got \"" + text + "\"");
  }
  return value;
}

}  // namespace

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options options;
  // Presence is tracked apart from the value, since a given 0 equals the field's default. A
  // repeated option keeps its last value.
  bool have_socket = false;
  bool have_max = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--rpc") {
      options.rpc = true;
      continue;
    }
    if (flag != "--socket" && flag != "--max-image-long") return std::unexpected("unknown argument: " + flag);
    if (i + 1 >= args.size()) return std::unexpected(flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "--socket") {
      options.socket_path = value;
      have_socket = true;
    } else {
      const auto parsed = parse_u32(value);
      if (!parsed) return std::unexpected(parsed.error());
      options.max_image_long = *parsed;
      have_max = true;
    }
  }
  if (!have_socket || !have_max) {
    return std::unexpected("usage: brisq-cua-service [--rpc] --socket PATH --max-image-long N");
  }
  return options;
}

std::expected<cua::ipc::Secret, std::string> take_secret() {
  const char* value = std::getenv(cua::ipc::kSecretVariable);
  if (value == nullptr) return std::unexpected(std::string(cua::ipc::kSecretVariable) + " is not set");
  // Parsed while value still points into the environment; the variable is then removed even when
  // parsing failed.
  const auto secret = cua::ipc::parse_secret(value);
  ::unsetenv(cua::ipc::kSecretVariable);
  if (!secret) {
    return std::unexpected(std::string(cua::ipc::kSecretVariable) + " must hold 64 hexadecimal characters");
  }
  return *secret;
}

}  // namespace service
