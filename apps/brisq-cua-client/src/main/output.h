// How every command ends: a result line on standard output, or a failure line
// on standard error, never both.
#pragma once

#include <string_view>

namespace client {

// Prints text and a line feed on standard output; returns exit code 0.
int print_result(std::string_view text);
// Prints one evidence line (a line feed added) on standard error.
void print_evidence(std::string_view line);
// Prints message and a line feed on standard error; returns exit_code.
int print_failure(std::string_view message, int exit_code);

}  // namespace client
