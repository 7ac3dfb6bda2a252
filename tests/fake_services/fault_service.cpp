// A helper service that starts like the real one and then misbehaves on
// purpose, in the way its file name says.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cua/json.h"

extern char** environ;

namespace {

// Raw JSON text that is pasted into answers as it stands, so it must remain valid JSON on one
// line.
constexpr std::string_view kPermissions =
    R"({"accessibility":"granted","screen_recording":"denied","platform":"mac","executor":"current_process","ready":false})";

// The link names the file actually executed, with symbolic links resolved, so each mode needs a
// file of its own name. "cua-fault-silent" gives "silent"; a name without the prefix is returned
// whole.
std::string mode_from_own_name() {
  std::error_code ec;
  const std::string name = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  const std::string prefix = "cua-fault-";
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

void pause_for(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }

// Sleeps far longer than any client waits; the client kills us first.
[[noreturn]] void hang() {
  pause_for(std::chrono::seconds(60));
  std::_Exit(9);
}

// Serves exactly one client: the listener is closed once a connection was accepted. A failed
// accept is passed on as a negative number, which main turns into exit code 6.
int listen_and_accept(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts as zeros and its last byte is never written, so the path stays terminated;
  // a longer one is cut.
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0) {
    std::perror("fault service: bind");
    std::_Exit(4);
  }
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error, so the program ends with code 5 and not by a signal.
    const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) std::_Exit(5);
    sent += static_cast<std::size_t>(put);
  }
}

// Reads one line (the hello or a request); ends the program when the client hangs up.
std::string read_line(int fd) {
  // Reads byte by byte so that nothing after the newline is taken from the socket; a following
  // request stays there for the next call.
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    const ssize_t got = ::recv(fd, &c, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) std::_Exit(0);
    line.push_back(c);
  }
  return line;
}

// Version and pid are parameters so that a mode can send a wrong one.
std::string ack(long protocol, long pid) {
  return R"({"protocol":)" + std::to_string(protocol) + R"(,"service_pid":)" + std::to_string(pid) + "}\n";
}

std::string response(std::uint64_t id, std::string_view members) {
  return R"({"id":)" + std::to_string(id) + "," + std::string(members) + "}\n";
}

std::string permissions_response(std::uint64_t id) {
  return response(id, R"("result":)" + std::string(kPermissions));
}

// Pieces with pauses longer than the client's socket time-out in between.
void send_in_pieces(int fd, std::string_view bytes) {
  // The last piece takes the remainder: 10 bytes go out as 3, 3 and 4.
  const std::size_t third = bytes.size() / 3;
  send_all(fd, bytes.substr(0, third));
  pause_for(std::chrono::milliseconds(120));
  send_all(fd, bytes.substr(third, third));
  pause_for(std::chrono::milliseconds(120));
  send_all(fd, bytes.substr(2 * third));
}

std::string describe_secret(const std::string& value) {
  // Empty text passes this test too; the length check in the next line is what rejects it.
  const bool lowercase_hex = value.find_first_not_of("0123456789abcdef") == std::string::npos;
  return value.size() == 64 && lowercase_hex ? "<64 lowercase hex characters>" : "<malformed>";
}

void report_start(const std::vector<std::string>& args) {
  nlohmann::json report = nlohmann::json::object();
  report["args"] = args;
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    const std::string name = kv.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : kv.substr(eq + 1);
    // Even a test secret is only described, never printed.
    env[name] = name == "BRISQ_CUA_IPC_SECRET" ? describe_secret(value) : value;
  }
  report["env"] = env;
  std::error_code ec;
  // The links tell what the standard streams were connected to at the start.
  report["stdin"] = std::filesystem::read_symlink("/proc/self/fd/0", ec).string();
  report["stdout"] = std::filesystem::read_symlink("/proc/self/fd/1", ec).string();
  const std::string line = "fault-service-report " + cua::json::dump(report) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Answers every request with an error that quotes the request as it arrived.
[[noreturn]] void echo_requests(int fd) {
  // Requests are not parsed; the answers simply count from 1, so they fit a client that numbers
  // its requests the same way.
  for (std::uint64_t id = 1;; ++id) {
    std::string request = read_line(fd);
    request.pop_back();
    std::string quoted;
    cua::json::append_string(quoted, request);
    send_all(fd, response(id, R"("error":)" + quoted));
  }
}

// Does not return: the loop ends when read_line finds the connection closed and exits with code 0.
int serve_well(int fd, bool split) {
  read_line(fd);
  const std::string hello_ack = ack(5, ::getpid());
  split ? send_in_pieces(fd, hello_ack) : send_all(fd, hello_ack);
  for (std::uint64_t id = 1;; ++id) {
    read_line(fd);
    const std::string answer = permissions_response(id);
    split ? send_in_pieces(fd, answer) : send_all(fd, answer);
  }
}

// The checks run one after another, and a mode that does not return or hang goes on to the next
// steps. "protocol-4", for example, sends its wrong acknowledgement first and the regular one
// after it.
int misbehave(const std::string& mode, int fd) {
  if (mode == "split") return serve_well(fd, true);
  if (mode == "report") return serve_well(fd, false);
  read_line(fd);
  if (mode == "protocol-4") send_all(fd, ack(4, ::getpid()));
  if (mode == "other-pid") send_all(fd, ack(5, ::getppid()));
  if (mode == "garbage") send_all(fd, "this is not json\n");
  if (mode == "cut-frame") {
    send_all(fd, R"({"protocol":5,"serv)");
    // Returning ends the program and closes the connection in the middle of a line.
    return 0;
  }
  if (mode == "silent") hang();
  // 67,108,865 spaces, one more than 2^26, with no newline.
  if (mode == "oversize") send_all(fd, std::string((std::size_t{1} << 26) + 1, ' '));
  if (mode == "merge") {
    // The acknowledgement and the answer to the first request arrive together.
    send_all(fd, ack(5, ::getpid()) + permissions_response(1));
    read_line(fd);
    hang();
  }
  send_all(fd, ack(5, ::getpid()));
  if (mode == "echo") echo_requests(fd);
  read_line(fd);
  // The first request is answered under id 1 elsewhere, so 0 matches no request.
  if (mode == "wrong-id") send_all(fd, permissions_response(0));
  if (mode == "null-permissions") send_all(fd, response(1, R"("result":null)"));
  if (mode == "error-and-result") {
    send_all(fd, response(1, R"("result":)" + std::string(kPermissions) + R"(,"error":"the fixture refused")"));
  }
  hang();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const std::string mode = mode_from_own_name();
  // The report is written before the arguments are checked, so it appears even when they are then
  // refused.
  if (mode == "report") report_start(args);
  if (mode == "exit-at-once") return 3;
  if (mode == "no-socket") hang();
  // The socket option must come first, directly followed by its path; later arguments are ignored.
  if (args.size() < 3 || args[1] != "--socket") return 2;
  const int fd = listen_and_accept(args[2]);
  if (fd < 0) return 6;
  return misbehave(mode, fd);
}
