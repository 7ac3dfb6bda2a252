// The stdio line reader: lines split across reads, a bounded line length with
// longer lines skipped to their end, and the last line without a line feed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messages.h"

namespace {

// A source handing out the input in pieces of `step` bytes.
mcp::LineReader reader_over(const std::string& input, std::size_t step, std::size_t limit) {
  auto at = std::make_shared<std::size_t>(0);
  return mcp::LineReader(
      [input, step, at](char* buffer, std::size_t capacity) -> long {
        const std::size_t n = std::min({step, capacity, input.size() - *at});
        input.copy(buffer, n, *at);
        *at += n;
        return static_cast<long>(n);
      },
      limit);
}

std::vector<std::string> read_all(mcp::LineReader reader) {
  std::vector<std::string> out;
  while (auto line = reader.next()) out.push_back(line->oversized ? "<oversized>" : line->text);
  return out;
}

TEST(LineReader, SplitsLinesWhateverTheReadSizesAndSkipsOversizedOnes) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"a\nbb\n", {"a", "bb"}},
      {"a\r\nb", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"12345678\nok\n", {"12345678", "ok"}},            // exactly the limit
      {"123456789\nok\n", {"<oversized>", "ok"}},        // one byte over
      {std::string(100, 'x') + "\nok", {"<oversized>", "ok"}},
      {std::string(100, 'x'), {"<oversized>"}},         // over the limit at the end of input
      {"", {}},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {1u, 3u, 64u}) {
      SCOPED_TRACE(c.input.substr(0, 20) + " step " + std::to_string(step));
      EXPECT_EQ(read_all(reader_over(c.input, step, 8)), c.lines);
    }
  }
}

TEST(Messages, RequestsNotificationsAndResponsesAreToldApart) {
  const auto request = mcp::parse_message(R"({"jsonrpc":"2.0","id":"a","method":"ping"})");
  ASSERT_TRUE(request && *request);
  EXPECT_FALSE((*request)->notification);
  EXPECT_EQ((*request)->params, nlohmann::json::object());
  const auto note = mcp::parse_message(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note && *note);
  EXPECT_TRUE((*note)->notification);
  const auto response = mcp::parse_message(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  ASSERT_TRUE(response);
  EXPECT_FALSE(*response);
  const auto bad = mcp::parse_message(R"({"jsonrpc":"2.0","id":1,"method":"x","params":[1]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, mcp::code::kInvalidParams);
  EXPECT_EQ(bad.error().id, 1);
}

// A pipe whose reader is the test: the writer's end non-blocking, as the server's output.
struct OutputPipe {
  OutputPipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  }
  ~OutputPipe() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int fds[2] = {-1, -1};
};

TEST(WriteLine, AWholeLineGoesOutWhileTheReaderTakesBytesAndStopsWhenItTakesNone) {
  ::signal(SIGPIPE, SIG_IGN);  // as the server does: a reader gone is a failed write
  const std::string big(1 << 20, 'x');  // many times what the pipe holds
  {
    OutputPipe pipe;
    std::size_t read = 0;
    std::thread reader([&] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(pipe.fds[0], buffer, sizeof buffer)) > 0;) {
        read += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(std::chrono::microseconds(read % 65536 == 0 ? 100 : 0));
      }
    });
    EXPECT_EQ(mcp::write_line(pipe.fds[1], big, std::chrono::milliseconds(2000)), mcp::WriteOutcome::Written);
    ::close(std::exchange(pipe.fds[1], -1));
    reader.join();
    EXPECT_EQ(read, big.size() + 1);
  }
  {
    OutputPipe pipe;  // nobody reads
    EXPECT_EQ(mcp::write_line(pipe.fds[1], big, std::chrono::milliseconds(200)), mcp::WriteOutcome::Stalled);
  }
  {
    OutputPipe pipe;
    ::close(std::exchange(pipe.fds[0], -1));  // the reader has gone
    EXPECT_EQ(mcp::write_line(pipe.fds[1], "{}", std::chrono::milliseconds(200)), mcp::WriteOutcome::Closed);
  }
}

}  // namespace
