// Commands whose machinery has not landed yet refuse honestly instead of
// printing anything that looks like a result. Each definition moves to its
// own file when the command is built.
#include "client.h"

#include <cstdio>

namespace client {

SmokeResult run_rich_paste_smoke(const std::string&, bool) {
  return std::unexpected(std::string("rpc-paste-synthetic: the native RPC session is not available in this build"));
}

}  // namespace client
