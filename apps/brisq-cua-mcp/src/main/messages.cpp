/*
 * Cuts a byte stream into lines, parses lines as JSON-RPC messages, builds the answer lines and
 * writes them out. LineReader::next searches its buffer and calls fill only when no line feed is
 * held. parse_message then turns a line's text into a Message, into nothing to answer, or into an
 * error carrying the id to answer with. The functions that build lines add no line feed, since
 * write_line appends it.
 */
#include "messages.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "cua/json.h"

namespace mcp {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

bool is_valid_id(const nlohmann::json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

LineReader::LineReader(Source source, std::size_t limit) : source_(std::move(source)), limit_(limit) {}

bool LineReader::fill() {
  if (ended_) return false;
  // Lines already handed out are dropped here, just before more bytes are read, so the buffer
  // holds at most the limit plus one chunk. The scanned count in next stays right because it is
  // relative to start_.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kReadChunk);
  const long got = source_(buffer_.data() + old, kReadChunk);
  buffer_.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
  if (got <= 0) ended_ = true;
  return got > 0;
}

std::optional<LineReader::Line> LineReader::next() {
  std::size_t scanned = 0;  // bytes after start_ known to hold no line feed
  for (;;) {
    const std::size_t feed = buffer_.find('\n', start_ + scanned);
    if (feed != std::string::npos) {
      Line line;
      // With a limit of 10, a line of 10 bytes passes and one of 11 is oversized; a carriage
      // return before the feed counts as one of them. While skipping_ is set, this feed ends a
      // line whose start was already dropped, so it is reported however little is left of it.
      line.oversized = skipping_ || feed - start_ > limit_;
      if (!line.oversized) {
        std::size_t end = feed;
        if (end > start_ && buffer_[end - 1] == '\r') --end;
        line.text.assign(buffer_, start_, end - start_);
      }
      skipping_ = false;
      start_ = feed + 1;
      return line;
    }
    scanned = buffer_.size() - start_;
    // Past the limit without a line feed: drop what is held and skip on to the line's end.
    if (scanned > limit_) {
      skipping_ = true;
      buffer_.clear();
      start_ = 0;
      scanned = 0;
    }
    if (fill()) continue;
    // Nothing held and nothing being skipped is the true end. A skipped line that ends without a
    // feed is still reported once, as oversized.
    if (start_ == buffer_.size() && !skipping_) return std::nullopt;
    Line last;
    last.oversized = skipping_;
    if (!skipping_) last.text.assign(buffer_, start_, std::string::npos);
    skipping_ = false;
    buffer_.clear();
    start_ = 0;
    return last;
  }
}

std::expected<std::optional<Message>, MessageError> parse_message(std::string_view line) {
  auto value = cua::json::parse(line);
  if (!value) return std::unexpected(MessageError{code::kParseError, "Parse error: " + value.error(), nullptr});
  const nlohmann::json& v = *value;
  if (!v.is_object()) {
    return std::unexpected(MessageError{code::kInvalidRequest, "Invalid Request: a message is one JSON object", nullptr});
  }
  const auto id = v.find("id");
  const bool has_id = id != v.end();
  // An id of null is refused too, so a null answer_id below means the message had none.
  if (has_id && !is_valid_id(*id)) {
    return std::unexpected(
        MessageError{code::kInvalidRequest, "Invalid Request: id must be a string or an integer", nullptr});
  }
  const nlohmann::json answer_id = has_id ? *id : nlohmann::json(nullptr);
  const auto version = v.find("jsonrpc");
  if (version == v.end() || *version != "2.0") {
    return std::unexpected(MessageError{code::kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"", answer_id});
  }
  const auto method = v.find("method");
  if (method == v.end()) {
    if (v.contains("result") || v.contains("error")) return std::optional<Message>();
    return std::unexpected(MessageError{code::kInvalidRequest, "Invalid Request: method is missing", answer_id});
  }
  if (!method->is_string()) {
    return std::unexpected(MessageError{code::kInvalidRequest, "Invalid Request: method must be a string", answer_id});
  }
  Message m;
  m.id = answer_id;
  m.notification = !has_id;
  m.method = method->get<std::string>();
  const auto params = v.find("params");
  if (params != v.end() && !params->is_object()) {
    return std::unexpected(MessageError{code::kInvalidParams, "Invalid params: params must be an object", answer_id});
  }
  // Missing params become an empty object and an array was refused above, so readers of a Message
  // can call find on params without a type test.
  m.params = params != v.end() ? *params : nlohmann::json::object();
  return std::optional<Message>(std::move(m));
}

std::string result_line(const nlohmann::json& id, const nlohmann::json& result) {
  return cua::json::dump(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string error_line(const nlohmann::json& id, int code, std::string_view message) {
  return cua::json::dump(
      nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

std::string notification_line(std::string_view method, const nlohmann::json& params) {
  return cua::json::dump(nlohmann::json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

WriteOutcome write_line(int fd, std::string_view line, std::chrono::milliseconds stall_limit) {
  std::string out(line);
  out.push_back('\n');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return WriteOutcome::Closed;
    pollfd room{fd, POLLOUT, 0};
    int ready = 0;
    do {
      // The full limit starts anew for each wait, also after a signal, so it bounds one pause of
      // the reader and not the whole write.
      ready = ::poll(&room, 1, static_cast<int>(stall_limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return WriteOutcome::Stalled;
    // Any other wake-up goes back to write, which finds room or reports the closed end itself.
    if (ready < 0 || (room.revents & (POLLERR | POLLNVAL)) != 0) return WriteOutcome::Closed;
  }
  return WriteOutcome::Written;
}

}  // namespace mcp
