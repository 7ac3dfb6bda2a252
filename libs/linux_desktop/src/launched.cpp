// Launch records: /proc tells each process's start time and parent.
#include "launched.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

#include "cua/ipc.h"
#include "cua/platform/workspace.h"

namespace linux_desktop {
namespace {

// A chain of parents longer than this is no launch of ours.
constexpr int kMaxAncestors = 32;
// An entry's id is a file name; a record is one short line.
constexpr std::size_t kMaxRecord = 512;

std::int32_t parent_of(std::int32_t pid) {
  const auto status = cua::platform::read_process_status(pid);
  return status ? status->parent : 0;
}

std::optional<std::int32_t> pid_named(const std::string& name) {
  // The number must take up the whole name: "812" is a pid, "812x" and ".812.new" are not.
  // Launches::read relies on this to pass over temporary files.
  std::int32_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::filesystem::path default_launch_folder() { return cua::ipc::ipc_directory_path(::geteuid()) / "launched"; }

std::expected<void, std::string> record_launch(std::int32_t pid, std::string_view entry_id,
                                               const std::filesystem::path& folder) {
  // The start time goes into the record because a pid alone can later name another process.
  const auto identity = cua::platform::read_process_identity(pid);
  if (!identity) return std::unexpected("process " + std::to_string(pid) + " is not running");
  // A newline would cut the record short when it is read back. The explicit length 3 keeps the NUL
  // in the searched set. At most 256 bytes of id leave ample room for the start time within
  // kMaxRecord.
  const bool plain_id = !entry_id.empty() && entry_id.size() <= kMaxRecord / 2 &&
                        entry_id.find_first_of(std::string_view("\n\0/", 3)) == std::string_view::npos;
  if (!plain_id) {
    return std::unexpected("not an entry id: " + std::string(entry_id));
  }
  if (auto parent = cua::ipc::ensure_private_directory(folder.parent_path(), ::geteuid()); !parent) {
    return std::unexpected(parent.error().display());
  }
  if (auto made = cua::ipc::ensure_private_directory(folder, ::geteuid()); !made) {
    return std::unexpected(made.error().display());
  }
  // Written whole under a private name, then renamed: a reader sees all or nothing.
  const std::string record = std::to_string(identity->start_time) + " " + std::string(entry_id) + "\n";
  const auto final_path = folder / std::to_string(pid);
  // It lies in the same folder as the final file, so the rename stays within one file system and
  // replaces an older record in one step.
  const auto temporary = folder / ("." + std::to_string(pid) + ".new");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot write " + temporary.string());
  // A short write counts as a failure too, and the temporary file is then removed.
  const bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), final_path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write " + final_path.string());
  }
  return {};
}

Launches Launches::read(const std::filesystem::path& folder) {
  Launches launches;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(folder, ec)) {
    const auto pid = pid_named(file.path().filename().string());
    if (!pid || !file.is_regular_file(ec)) continue;
    std::ifstream in(file.path());
    std::string line;
    std::getline(in, line);
    std::uint64_t start = 0;
    const auto space = line.find(' ');
    // For "5120 editor.desktop" the space is at 4, the number must end exactly there, and the
    // entry id starts at 5. An empty id does not parse.
    const bool parsed = line.size() < kMaxRecord && space != std::string::npos &&
                        std::from_chars(line.data(), line.data() + space, start).ptr == line.data() + space &&
                        space + 1 < line.size();
    const auto identity = cua::platform::read_process_identity(*pid);
    // A different start time means the pid was reused, so the record goes just as it does for an
    // ended process.
    if (!parsed || !identity || identity->start_time != start) {
      std::filesystem::remove(file.path(), ec);
      continue;
    }
    launches.entries_[*pid] = line.substr(space + 1);
  }
  return launches;
}

std::string Launches::entry_of(std::int32_t pid) const {
  // The process itself is looked up before its parents, so the nearest launch wins. The walk ends
  // at pid 1, or at the 0 that parent_of gives when a status cannot be read.
  for (int up = 0; pid > 1 && up < kMaxAncestors; ++up, pid = parent_of(pid)) {
    if (const auto it = entries_.find(pid); it != entries_.end()) return it->second;
  }
  return {};
}

}  // namespace linux_desktop
