// The service's command line and the secret it is started with.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "cua/ipc.h"

namespace service {

struct Options {
  std::filesystem::path socket_path;
  std::uint32_t max_image_long = 0;
  bool rpc = false;  // JSON-RPC in length-prefixed frames instead of IPC frames
};

// "[--rpc] --socket PATH --max-image-long N", in any order.
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args);

// Takes the secret out of the environment so nothing the service starts inherits it.
std::expected<cua::ipc::Secret, std::string> take_secret();

}  // namespace service
