// The private folder the system screenshot tool writes into.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace cua::screen {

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
