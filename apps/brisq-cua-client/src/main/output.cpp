#include "output.h"

#include <cstdio>
#include <string>

namespace client {
namespace {

// One write per line, so a reader never sees half a result.
void write_line(std::FILE* stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

int print_result(std::string_view text) {
  write_line(stdout, text);
  return 0;
}

void print_evidence(std::string_view line) { write_line(stderr, line); }

int print_failure(std::string_view message, int exit_code) {
  write_line(stderr, message);
  return exit_code;
}

}  // namespace client
