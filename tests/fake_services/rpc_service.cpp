// Stand-ins for the helper in its RPC mode, picked by file name:
// cua-rpc-fixture[-plain|-fast|-outside|-nopath] serve a scripted synthetic
// fixture through the library's own RPC server; the other names answer the
// hello and then break the protocol in the way their name says.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cua/rpc.h"

// POSIX leaves the declaration of environ to the program; report_start walks it.
extern char** environ;

namespace {

using Json = nlohmann::json;
using cua::rpc::RpcResult;

// The part after the prefix is the mode: cua-rpc-fixture-fast gives "fixture-fast". A name without
// the prefix comes back whole, and an unreadable link gives an empty mode. /proc/self/exe names
// the executable itself, so a symbolic link with another name does not select another mode.
std::string mode_from_own_name() {
  std::error_code ec;
  const std::string name = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  const std::string prefix = "cua-rpc-";
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

// The test writes the marker the fixture shows into $HOME/fixture-marker.
std::string fixture_marker() {
  const char* home = std::getenv("HOME");
  // A file that cannot be opened leaves the marker empty, and only the first line is read, without
  // its newline.
  std::ifstream in(std::string(home != nullptr ? home : "") + "/fixture-marker");
  std::string marker;
  std::getline(in, marker);
  return marker;
}

const std::string kFixturePath = "/Applications/CUA Synthetic Fixture.app";

// Goes through the library's own to_json, so the entry has the same JSON shape as one made by the
// real code. Without a path the field is built from nullopt.
Json fixture_app(bool with_path) {
  return Json::parse(
      cua::to_json(cua::AppInfo{"org.brisq.cua.fixture", "CUA Synthetic Fixture",
                                with_path ? std::optional(kFixturePath) : std::nullopt, true, std::nullopt,
                                std::nullopt, 4243, cua::AppRisk::Normal, std::nullopt, false}));
}

// A text field that takes focus, selection and pastes, and a style indicator.
class Fixture : public cua::rpc::RpcServiceBackend {
 public:
  explicit Fixture(std::string mode) : mode_(std::move(mode)), value_(fixture_marker()) {}

  RpcResult<Json> answer(const Request& r) override {
    // The list holds the same application twice, so a client has to cope with duplicate entries.
    // It shows the path in every mode; only resolveApp drops it, and only for fixture-nopath.
    if (r.method == "listApps") return Json::array({fixture_app(true), fixture_app(true)});
    if (r.method == "resolveApp") return fixture_app(mode_ != "fixture-nopath");
    if (r.method == "getAppState") return observation();
    if (r.method == "click") {
      // 2 is the number of the entry field in the text observation() builds. A missing
      // elementIndex reads as 0 and is refused too.
      if (r.params.value("elementIndex", 0) != 2) return std::unexpected(std::string("no such element"));
      focused_ = true;
      return Json(nullptr);
    }
    if (r.method == "pressKey") {
      // Selection needs an earlier click, and any key other than cmd+a clears it again.
      selected_ = focused_ && r.params.value("key", "") == "cmd+a";
      return Json(nullptr);
    }
    if (r.method == "paste") return paste(r);
    return std::unexpected("unknown method: " + std::string(r.method));
  }

 private:
  // Builds the whole text from the current state, so the effect of a click or paste is visible
  // only in the next getAppState. In fixture-outside only the role of element 2 changes, in its
  // own line and in the focus line.
  Json observation() const {
    const std::string role = mode_ == "fixture-outside" ? "static text" : "text entry area";
    const std::string text =
        "window \"CUA Synthetic Fixture\" CUA Synthetic Fixture\n1 static text Paste target\n2 " + role +
        " " + value_ + "\n3 static text Rich: " + (bold_ ? "bold" : "plain") + "\n" +
        (focused_ ? "The focused UI element is 2 " + role : "Nothing is focused");
    cua::AppObservation obs;
    obs.app = *cua::decode_app_info(fixture_app(true).dump());
    obs.is_frontmost = true;
    obs.text = text;
    obs.screenshot_data_url = "data:image/png;base64,";
    obs.width = 640;
    obs.height = 420;
    // Raised before use, so the first observation has revision 1 and no two share a number. The
    // field is mutable because this method is const.
    obs.revision = ++revision_;
    return Json::parse(cua::to_json(obs));
  }

  // Waits first and changes state only afterwards, so a cancelled paste leaves value_, selected_
  // and bold_ as they were. With value_ "abc" and the payload "<b>hi</b>", a selected field
  // becomes "hi" and an unselected one "abchi".
  RpcResult<Json> paste(const Request& r) {
    // A real paste takes a while; a client that hangs up meanwhile cancels it.
    // The payload meant to be cancelled waits far longer, so a loaded machine
    // cannot finish it before the client's cancellation arrives.
    const bool to_be_cancelled = r.params.value("text", "").ends_with("_CANCEL</b>");
    const auto duration = to_be_cancelled ? std::chrono::milliseconds(20000) : std::chrono::milliseconds(400);
    const auto end = std::chrono::steady_clock::now() + duration;
    // Asks about the client every 10 ms, so a hang-up is noticed long before the end time. The
    // fixture-fast mode skips the loop and with it the cancellation check.
    while (mode_ != "fixture-fast" && std::chrono::steady_clock::now() < end) {
      if (r.peer_gone()) return std::unexpected(std::string("paste cancelled"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A paste without focus still answers success and drops the text; the client can learn this
    // only by observing.
    if (!focused_) return Json(nullptr);
    const std::string format = r.params.value("format", "");
    const std::string payload = r.params.value("text", "");
    // Removes tags and double asterisks, so "<b>one</b> **two**" becomes "one two". Being static,
    // the expression is compiled once.
    static const std::regex marks("<[^>]*>|\\*\\*");
    const std::string pasted = std::regex_replace(payload, marks, "");
    value_ = selected_ ? pasted : value_ + pasted;
    selected_ = false;
    // The style follows the declared format, not the markup found in the payload, and a later
    // paste with format "text" turns it plain again.
    bold_ = format != "text" && mode_ != "fixture-plain";
    return Json(nullptr);
  }

  std::string mode_;
  std::string value_;
  bool focused_ = false;
  bool selected_ = false;
  bool bold_ = false;
  mutable std::uint64_t revision_ = 0;
};

// ---- raw protocol faults ------------------------------------------------------

int accept_client(const std::string& path) {
  auto fd = cua::ipc::accept_one_client(path, std::chrono::seconds(30));
  if (!fd) std::_Exit(6);
  // Hands the descriptor over to the caller, so it stays open when fd goes out of scope here.
  return fd->release();
}

Json read_request(int fd) {
  const auto body = cua::rpc::read_frame(fd, {});
  if (!body) std::_Exit(0);  // the client hung up
  return Json::parse(*body);
}

void send_body(int fd, const std::string& body) {
  if (!cua::rpc::send_all(fd, cua::rpc::encode_frame(body), {})) std::_Exit(5);
}

// Carries neither result nor error; the caller adds one, or leaves both out to send an incomplete
// reply.
Json envelope(const Json& id) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"clientApiVersion", cua::rpc::RPC_API_VERSION}};
}

void report_start(const std::vector<std::string>& args) {
  Json env = Json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    // An entry without '=' makes eq npos: the name is then the whole entry, and eq + 1 wraps to 0,
    // so the value is the whole entry as well.
    const auto eq = kv.find('=');
    const std::string name = kv.substr(0, eq);
    // Even a test secret is only described, never printed.
    env[name] = name == cua::ipc::kSecretVariable ? "<secret>" : kv.substr(eq + 1);
  }
  // Built as one string ending in a newline and written with a single call, so a reader of stderr
  // can pick it out by its prefix.
  const std::string line = "rpc-service-report " + cua::json::dump(Json{{"args", args}, {"env", env}}) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Answers the first request as a proper hello, then replies to each later one according to the
// mode. The loop has no exit of its own: the process ends inside read_request when the client
// hangs up, or in send_body when a write fails.
[[noreturn]] void misbehave(const std::string& mode, int fd) {
  const Json hello = read_request(fd);
  Json answer = envelope(hello["id"]);
  // Only other-pid reports a false process here, that of the parent; the rest of the hello stays
  // valid.
  answer["result"] = {{"clientApiVersion", cua::rpc::RPC_API_VERSION},
                      {"servicePid", mode == "other-pid" ? ::getppid() : ::getpid()}};
  send_body(fd, answer.dump());
  for (;;) {
    const Json request = read_request(fd);
    Json reply = envelope(request["id"]);
    if (mode == "empty-frame") {
      send_body(fd, "");
      continue;
    }
    if (mode == "fraction-code") reply["error"] = {{"message", "refused"}, {"code", 1.5}};
    // The same number in another JSON type: id 7 goes back as "7".
    if (mode == "string-id") reply["id"] = std::to_string(request["id"].get<std::uint64_t>());
    if (mode == "string-id" || mode == "report") reply["result"] = nullptr;
    if (mode == "service-error") reply["error"] = {{"message", "the fixture refused"}, {"code", -32000}};
    // A mode matched by none of the lines above sends the bare envelope, with neither result nor
    // error.
    send_body(fd, reply.dump());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const std::string mode = mode_from_own_name();
  // Comes before the argument check, so a start with wrong arguments is reported too.
  if (mode == "report") report_start(args);
  if (args.size() < 4 || args[1] != "--rpc" || args[2] != "--socket") return 2;
  // misbehave does not return, so everything below runs for fixture modes only. The fault modes
  // never look at the secret.
  if (!mode.starts_with("fixture")) misbehave(mode, accept_client(args[3]));

  const char* secret_hex = std::getenv(cua::ipc::kSecretVariable);
  const auto secret = cua::ipc::parse_secret(secret_hex != nullptr ? secret_hex : "");
  if (!secret) return 2;
  auto connection = cua::ipc::accept_one_client(args[3], std::chrono::seconds(30));
  if (!connection) return 1;
  Fixture fixture(mode);
  return cua::rpc::serve_rpc_connection(std::move(*connection), *secret, fixture) ? 0 : 1;
}
