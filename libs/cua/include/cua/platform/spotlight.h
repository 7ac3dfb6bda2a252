// The Spotlight live query (MDQuery) with its finish and update notifications.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cua/platform/value.h"

namespace cua::platform {

enum class QueryNotification { DidFinish, DidUpdate };

inline constexpr std::string_view kQueryScopeComputer = "kMDQueryScopeComputer";

class MetadataQuery {
 public:
  virtual ~MetadataQuery() = default;

  virtual void set_search_scope(std::vector<std::string> scopes) = 0;
  // Called on the thread that runs the query (inside run()).
  virtual void set_observer(std::function<void(QueryNotification)> observer) = 0;
  // MDQueryExecute; false when the query cannot start.
  virtual bool execute(bool wants_updates) = 0;
  // The query's run loop: delivers notifications on the calling thread until
  // stop() is called or the query ends; then returns.
  virtual void run() = 0;
  // Makes run() return; callable from any thread.
  virtual void stop() = 0;

  virtual void disable_updates() = 0;
  virtual void enable_updates() = 0;
  virtual std::size_t result_count() = 0;
  // MDItemCopyAttribute of result `index`; empty for a missing item or attribute.
  virtual std::optional<Value> result_attribute(std::size_t index, std::string_view name) = 0;
};

class Spotlight {
 public:
  virtual ~Spotlight() = default;
  // MDQueryCreate; nullptr when the query cannot be created.
  virtual std::unique_ptr<MetadataQuery> create_query(std::string_view query_text) = 0;
};

}  // namespace cua::platform
