// A live list of recently used application bundles, fed by a Spotlight query
// on its own thread for the rest of the process. Callers take snapshots and
// never wait for the query.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cua/platform/spotlight.h"

namespace cua::app_catalog {

inline constexpr std::string_view kQueryText =
    "kMDItemContentType == \"com.apple.application-bundle\" && kMDItemFSName == \"*.app\" && "
    "kMDItemLastUsedDate_Ranking >= $time.today(-14)";
static_assert(kQueryText.size() == 131);

inline constexpr const char* kThreadName = "cua-app-catalog";
inline constexpr std::string_view kEventTarget = "brisq_cua::app_catalog";
inline constexpr std::string_view kNativeEventTarget = "brisq_cua::app_catalog::native";

struct CatalogEntry {
  std::optional<std::int64_t> last_used_date;  // seconds since 2001-01-01 UTC
  std::optional<std::uint64_t> use_count;
  std::string path;  // as Spotlight reports it
  std::string display_name;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

struct CatalogSnapshot {
  bool usable = false;
  std::vector<CatalogEntry> entries;  // empty unless usable
};

// Shared by the catalog thread and every caller; all fields under `lock`.
struct CatalogState {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<CatalogEntry> entries;
  std::uint64_t generation = 0;
  bool ready = false;
  bool failed = false;
};

// The process's catalog: started on the first call, never waited for.
CatalogSnapshot catalog_snapshot();

// The same for a given state (the process's catalog uses these).
void start_catalog(const std::shared_ptr<CatalogState>& state);
CatalogSnapshot snapshot_of(CatalogState& state);
void mark_failed(CatalogState& state);

// One query result as an entry; nothing when it is not an existing bundle folder.
std::optional<CatalogEntry> read_result(platform::MetadataQuery& query, std::size_t index);

}  // namespace cua::app_catalog
