// Running the system screenshot tool: a child process started directly (no
// shell) whose output is collected, and the private folder it writes into.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace cua::screen {

struct ToolOutcome {
  bool succeeded = false;  // exited normally with status 0
  std::string standard_output;
  std::string standard_error;
};

// Starts `program` with exactly `args`, the process's environment, standard
// input on the null device and no other inherited descriptor; waits for it to
// exit. The error is the errno value when it could not be started.
std::expected<ToolOutcome, int> run_tool(const std::string& program, const std::vector<std::string>& args);

// A folder only this user can enter, made with mkdtemp under the temporary
// directory and removed with its contents when the guard goes away. Files in
// it cannot be pre-created or redirected by another local user.
class PrivateFolder {
 public:
  static std::expected<PrivateFolder, int> create(const std::string& prefix);
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// TMPDIR when set and not empty, else the system's default.
std::filesystem::path temporary_directory();

}  // namespace cua::screen
