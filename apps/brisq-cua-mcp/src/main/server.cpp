/*
 * Runs the protocol session: take() answers simple requests on the reading thread and queues tool
 * calls that expect an answer for a fixed set of workers. A worker picks a call whose application
 * has none running, holds desktop_ while it dispatches, and sends the answer once the desktop is
 * free again. mutex_ guards the queue and the list of running calls, while desktop_ keeps workers
 * from using the session together, except that a waiting call lends it out. Thread-local pointers
 * tell the session's hooks which call they serve. finish() drains or cancels the calls and joins
 * the workers.
 */
#include "server.h"

#include <algorithm>

#include "cua/encoding.h"
#include "cua/json.h"
#include "cua/platform/backend.h"

namespace mcp {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kInstructions =
    "Observe an application with get_app_state before acting on it. Actions name elements by the index the last "
    "observation shows, or points of its image in pixels; each action answers with what changed. When an action "
    "says to observe again, call get_app_state and retry with the new indexes.";

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

// A failed tool is still a JSON-RPC result, marked isError, so that the model gets to read the
// reason. Faults of the request itself travel as MessageError.
Json tool_error(const std::string& message) {
  return Json{{"content", Json::array({text_block(message)})}, {"isError", true}};
}

// The warning an allowed elevated application carries, before the text.
std::string with_warning(const cua::AppInfo& app, std::string text) {
  if (app.risk != cua::AppRisk::Elevated || !app.warning) return text;
  return *app.warning + "\n\n" + text;
}

// Why the observation's metadata is incomplete, also when its text no longer says.
Json reasons_of(const cua::LocalAppSession& session, const cua::AppInfo& app) {
  const auto last = session.last_observation(app);
  return last ? Json(cua::semantic::metadata_reasons(*last->snapshot)) : Json::array();
}

}  // namespace

// answer_call sets these for the span of one dispatch. They are per thread because one session and
// one set of hooks serve all the workers; on a thread outside a call they are null.
thread_local const Server::QueuedCall* Server::current_call = nullptr;
thread_local std::unique_lock<std::mutex>* Server::held_desktop = nullptr;
thread_local std::optional<nlohmann::json> Server::progress_token;
thread_local int Server::progress_count = 0;

Server::Server(cua::apps::UsePolicy policy, std::uint32_t max_image_long, Send send, Reconnect reconnect)
    : policy_(std::move(policy)), max_image_long_(max_image_long), reconnect_(std::move(reconnect)),
      send_(std::move(send)) {
  // The workers start last, when the session and the other members they use are in place.
  start_session();
  for (std::size_t i = 0; i < kCallWorkers; ++i) workers_.emplace_back([this] { work(); });
}

// After an earlier finish() this does nothing. Otherwise queued calls are dropped and running ones
// are told to stop before the join.
Server::~Server() { finish(std::chrono::milliseconds(0)); }

// Agents open heavy applications too (their first window is waited for
// longer), and act on applications without a tree by their image.
void Server::start_session() {
  // emplace destroys the previous session together with its settings, so the limits and hooks
  // below have to be set again each time.
  session_.emplace(max_image_long_);
  session_->set_launch_wait(cua::apps::kHeavyLaunchWaitLimit);
  session_->set_image_only_fallback(true);
  // The hooks in order: whether the call is cancelled, where progress goes, and how to wait. They
  // read thread-local state, so they have an effect only on the worker that is making the call.
  session_->set_caller({[] { return current_call != nullptr && current_call->cancelled->load(); },
                        [this](const std::string& what) { send_progress(what); },
                        [](const std::function<void()>& wait) {
                          // The wait runs with the desktop unlocked, so that a call for another
                          // application can use it meanwhile. The lock is taken back before
                          // control returns to the session. With no lock to lend, the wait simply
                          // runs.
                          if (held_desktop == nullptr) return wait();
                          held_desktop->unlock();
                          wait();
                          held_desktop->lock();
                        }});
}

void Server::send(const std::optional<std::string>& line) {
  // No line means there is nothing to answer. The result of the write is dropped here because a
  // failed one also ends the input in main.cpp, and with it the session.
  if (line) (void)send_(*line);
}

void Server::take(const LineReader::Line& line) {
  if (line.oversized) {
    return send(error_line(nullptr, code::kInvalidRequest,
                           "Invalid Request: a message longer than " + std::to_string(kMaxMessageBytes) +
                               " bytes was refused"));
  }
  if (line.text.empty()) return;
  auto message = parse_message(line.text);
  if (!message) return send(error_line(message.error().id, message.error().code, message.error().message));
  if (!*message) return;
  const Message& m = **message;
  // A call that comes before initialize is not queued; it goes on to dispatch, which refuses it.
  if (m.method == "tools/call" && initialized_ && !m.notification) {
    // Stays empty when the arguments name no application. Such calls share the empty key and so
    // run one after another.
    std::string app;
    if (const auto args = m.params.find("arguments"); args != m.params.end() && args->is_object()) {
      if (const auto named = args->find("app"); named != args->end() && named->is_string()) app = *named;
    }
    std::lock_guard lock(mutex_);
    // The flag is shared, so the copies of this call in queue_, in running_ and on the worker's
    // stack all see one cancellation.
    queue_.push_back({m, std::move(app), std::make_shared<std::atomic<bool>>(false)});
    wake_.notify_all();
    return;
  }
  // Handled at once and never queued, since a cancellation has to overtake the call it is meant
  // for.
  if (m.method == "notifications/cancelled") return cancel(m.params);
  try {
    send(dispatch(m));
  } catch (const std::exception& e) {  // a fault of ours must not end the session
    send(error_line(m.id, code::kInternalError, std::string("Internal error: ") + e.what()));
  }
}

// A queued call is dropped; a running one stops waiting, and its answer is not sent.
void Server::cancel(const Json& params) {
  const auto id = params.find("requestId");
  if (id == params.end()) return;
  std::lock_guard lock(mutex_);
  // Ids are compared as JSON values, so the number 7 does not cancel a call with the id "7".
  std::erase_if(queue_, [&](const QueuedCall& c) { return c.message.id == *id; });
  for (auto& c : running_) {
    if (c.message.id == *id) c.cancelled->store(true);
  }
}

// Gives the oldest queued call whose application has none running; mutex_ must be held. With A
// running and A, B, A queued it picks B, and the two A calls keep their order.
std::deque<Server::QueuedCall>::iterator Server::next_ready() {
  return std::ranges::find_if(queue_, [&](const QueuedCall& c) {
    return std::ranges::none_of(running_, [&](const QueuedCall& r) { return r.app == c.app; });
  });
}

void Server::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto next = queue_.end();
    // The predicate sets `next` under the lock that is still held when the wait returns, so the
    // iterator is valid below. A worker leaves only when closing_ is set and the queue is empty;
    // calls still queued at closing are run unless finish() clears them.
    wake_.wait(lock, [&] {
      next = next_ready();
      return next != queue_.end() || (closing_ && queue_.empty());
    });
    if (next == queue_.end()) return;
    // The call moves from queue_ to running_ under one lock, so cancel() and finish() find it in
    // one of the two.
    const QueuedCall call = std::move(*next);
    queue_.erase(next);
    running_.push_back(call);
    lock.unlock();
    answer_call(call);
    lock.lock();
    // A client may use an id twice, so the call is recognised by its own flag, compared by
    // address.
    std::erase_if(running_, [&](const QueuedCall& c) { return c.cancelled == call.cancelled; });
    // All are woken, because the end of this call may free the next one for the same application
    // and may also be what finish() waits for.
    wake_.notify_all();
  }
}

void Server::send_progress(const std::string& what) {
  if (!progress_token || current_call == nullptr || current_call->cancelled->load()) return;
  // The count rises with each message, as the protocol requires of progress values.
  send(notification_line("notifications/progress",
                         Json{{"progressToken", *progress_token}, {"progress", ++progress_count}, {"message", what}}));
}

void Server::answer_call(const QueuedCall& call) {
  const Message& m = call.message;
  // Workers outlive their calls, so what the previous call left in these has to go.
  progress_token.reset();
  progress_count = 0;
  if (const auto meta = m.params.find("_meta"); meta != m.params.end() && meta->is_object()) {
    // The protocol allows strings and integers as tokens; with anything else the call reports no
    // progress.
    if (const auto t = meta->find("progressToken"); t != meta->end() && (t->is_string() || t->is_number_integer())) {
      progress_token = *t;
    }
  }
  std::optional<std::string> answer;
  {
    std::unique_lock hold(desktop_);
    // Both pointers refer to objects of this frame, so they are cleared before the block ends.
    // Catching inside the block lets that happen after a failed dispatch too.
    current_call = &call;
    held_desktop = &hold;
    try {
      answer = dispatch(m);
    } catch (const std::exception& e) {
      answer = error_line(m.id, code::kInternalError, std::string("Internal error: ") + e.what());
    }
    current_call = nullptr;
    held_desktop = nullptr;
  }
  // Sent with the desktop released, so a client slow to read does not keep other calls from it.
  if (!call.cancelled->load()) send(answer);
}

void Server::finish(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // No workers are left after a first finish(), so a second one returns here.
  if (workers_.empty()) return;
  closing_ = true;
  wake_.notify_all();
  // Calls get up to `wait` to end normally. After that the queue is dropped and running calls are
  // only asked to stop, so the join below lasts until each of them returns.
  const bool done = wake_.wait_for(lock, wait, [&] { return queue_.empty() && running_.empty(); });
  if (!done) {
    queue_.clear();
    for (auto& c : running_) c.cancelled->store(true);
  }
  wake_.notify_all();
  // A worker takes mutex_ again after its call; joining with it held would deadlock.
  lock.unlock();
  for (auto& w : workers_) w.join();
  workers_.clear();
}

std::optional<std::string> Server::dispatch(const Message& m) {
  std::expected<Json, MessageError> result = std::unexpected(MessageError{});
  // initialize and ping are tested ahead of the initialized_ check, so they work before the
  // handshake. The branches after that check, unknown methods included, need it done.
  if (m.method == "initialize") {
    result = initialize(m.params);
  } else if (m.method == "ping") {
    result = Json::object();
  } else if (m.method.starts_with("notifications/")) {
    return std::nullopt;  // initialized: nothing to answer
  } else if (!initialized_) {
    result = std::unexpected(MessageError{code::kInvalidRequest, "Invalid Request: initialize first", m.id});
  } else if (m.method == "tools/list") {
    result = tool_list();
  } else if (m.method == "tools/call") {
    result = call_tool(m);
  } else {
    result = std::unexpected(MessageError{code::kMethodNotFound, "Method not found: " + m.method, m.id});
  }
  // A notification gets no answer, not even for an error.
  if (m.notification) return std::nullopt;
  if (!result) return error_line(m.id, result.error().code, result.error().message);
  return result_line(m.id, *result);
}

Json Server::initialize(const Json& params) {
  initialized_ = true;
  const auto requested = params.find("protocolVersion");
  // A requested version found in the list is given back; a missing, unknown or non-string one gets
  // the first of the list. The view refers to the list's entry, not to the temporary string used
  // for the search.
  std::string_view version = kProtocolVersions.front();
  if (requested != params.end() && requested->is_string()) {
    const auto known = std::ranges::find(kProtocolVersions, requested->get<std::string>());
    if (known != kProtocolVersions.end()) version = *known;
  }
  return Json{{"protocolVersion", version},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
              {"instructions", kInstructions}};
}

std::expected<Json, MessageError> Server::call_tool(const Message& m) {
  const auto name = m.params.find("name");
  if (name == m.params.end() || !name->is_string()) {
    return std::unexpected(MessageError{code::kInvalidParams, "Invalid params: name must be a string", m.id});
  }
  // Up to here a fault is a protocol error. From the arguments on, failures come back as tool
  // results.
  if (!is_tool(name->get<std::string>())) {
    return std::unexpected(MessageError{code::kInvalidParams, "Unknown tool: " + name->get<std::string>(), m.id});
  }
  const auto arguments = m.params.find("arguments");
  const Json none = Json::object();
  auto call = read_call(name->get<std::string>(), arguments == m.params.end() ? none : *arguments);
  if (!call) return tool_error("invalid arguments for " + name->get<std::string>() + ": " + call.error());
  if (auto connected = reconnect_if_lost(); !connected) return tool_error(connected.error());
  auto result = run(*call);
  // Checked after the run as well: with the desktop lost on the way, even a result that looks good
  // is replaced by an error.
  if (cua::platform::backend()->lost()) {
    return tool_error("the connection to the desktop was lost during " + name->get<std::string>() +
                      "; the next call connects again");
  }
  return result;
}

// A desktop connected again voids the old session's observations. Calls for
// other applications may be waiting inside it: it is renewed once none is.
std::expected<void, std::string> Server::reconnect_if_lost() {
  if (!reconnect_) return {};
  const auto reconnected = reconnect_();
  if (!reconnected) return std::unexpected(reconnected.error());
  // Remembered in a member because the renewal may be put off: a call refused below leaves it set,
  // and the next one tries again even if reconnect_ then reports nothing new.
  renew_session_ = renew_session_ || *reconnected;
  if (!renew_session_) return {};
  {
    std::lock_guard lock(mutex_);
    // The calling worker's own call is in running_ too, so a size of 2 means one other call is
    // under way, perhaps waiting inside the session that would be destroyed.
    if (running_.size() > 1) {
      return std::unexpected("the connection to the desktop was renewed while other calls ran; call again");
    }
  }
  start_session();
  renew_session_ = false;
  return {};
}

std::expected<cua::AppInfo, std::string> Server::permitted_app(const std::string& identifier) {
  auto app = session_->resolve(identifier);
  if (!app) return std::unexpected(app.error().display());
  // The policy is applied to the application found, not to the text the client gave, so different
  // names for one application meet the same rule.
  if (auto refusal = cua::apps::refusal_under(policy_, *app)) return std::unexpected(std::move(*refusal));
  return std::move(*app);
}

Json Server::run(const ToolCall& call) {
  // Comes before permitted_app because listing names no application to check.
  if (std::holds_alternative<ListApps>(call.what)) {
    const auto apps = session_->list_apps();
    if (!apps) return tool_error(apps.error().display());
    Json listed = Json::array();
    for (const auto& app : *apps) listed.push_back(cua::to_value(app));
    return Json{{"content", Json::array({text_block(apps_table(*apps))})},
                {"structuredContent", {{"apps", std::move(listed)}}}};
  }
  const auto app = permitted_app(call.app);
  if (!app) return tool_error(app.error());
  if (const auto* observe = std::get_if<GetAppState>(&call.what)) {
    // The window has to be chosen before the observation that is to show it.
    session_->choose_window(*app, observe->window);
    const auto obs = session_->get_app_state(*app, true);
    if (!obs) return tool_error(obs.error().display());
    const auto elapsed = session_->last_timing().value_or(cua::ObservationTiming{}).total_ms;
    // The surroundings are read after get_app_state, so they describe the observation just made.
    const std::string text = observation_text(
        surroundings_of(*session_, obs->app),
        notices_.without_repeats(cua::apps::app_key(obs->app), obs->text, obs->observation_diagnostic));
    Json image{{"type", "image"}, {"data", cua::base64_encode(obs->png)}, {"mimeType", "image/png"}};
    return Json{{"content", Json::array({std::move(image), text_block(with_warning(*app, text))})},
                {"structuredContent",
                 {{"app", obs->app.id},
                  {"revision", std::to_string(obs->revision)},
                  {"width", obs->width},
                  {"height", obs->height},
                  {"elapsed_ms", elapsed},
                  {"reasons", reasons_of(*session_, obs->app)}}}};
  }
  // Has to be read before perform(), while the last observation is still the one from before the
  // action.
  const Surroundings before = surroundings_of(*session_, *app);
  auto outcome =
      cua::actions::perform(*session_, *app, std::get<cua::actions::Action>(call.what), policy_, [] { return false; });
  if (!outcome) return tool_error(outcome.error().display());
  // With a departure text the answer ends here: the outcome's observation is not read, and the
  // record of shown notices stays as it was.
  if (!outcome->departure.empty()) {
    return Json{{"content", Json::array({text_block(outcome->departure)})},
                {"structuredContent",
                 {{"path", cua::actions::to_string(outcome->path)}, {"revision", ""}, {"changed", true}}}};
  }
  auto& observed = outcome->observation;
  // Trimmed in place because outcome_text takes the text from the outcome itself, so this has to
  // come first.
  observed.text = notices_.in_action_answer(cua::apps::app_key(observed.app), std::move(observed.text),
                                           observed.observation_diagnostic);
  const std::string text = outcome_text(before, surroundings_of(*session_, outcome->observation.app), *outcome);
  return Json{{"content", Json::array({text_block(with_warning(*app, text))})},
              {"structuredContent",
               {{"path", cua::actions::to_string(outcome->path)},
                {"revision", std::to_string(outcome->observation.revision)},
                {"changed", outcome->changed},
                {"reasons", reasons_of(*session_, observed.app)}}}};
}

}  // namespace mcp
