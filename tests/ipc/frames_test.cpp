/*
 * Exercises frames of JSON text ended by a line feed over a local socket pair: how bytes are cut
 * into frames, how a frame becomes a HelloAck, and how deadlines, cancellation, the size limit and
 * a lost peer come back as error values. A test sends raw bytes from the peer's end with
 * Pair::send() and takes them in at the other end through Pair::read(), read_frame() or
 * read_ipc_frame(). Where something must happen while the reader waits, a second thread does it.
 */
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "cua/ipc.h"

namespace {

using namespace cua::ipc;
using namespace std::chrono_literals;
using cua::SessionResult;

// A connected pair: the reader's end and the peer's end.
struct Pair {
  IpcReader reader;
  UniqueFd peer;
  // The plain number of the descriptor that reader owns, for the writing tests. It must not be
  // closed here, and it is stale once reader is replaced.
  int reader_fd = -1;

  Pair() {
    int fds[2];
    // Thrown because the fatal gtest assertions cannot be used in a constructor.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    (void)set_receive_timeout(fds[0], kSocketTimeout);
    (void)set_send_timeout(fds[0], kSocketTimeout);
    reader_fd = fds[0];
    reader = IpcReader(UniqueFd(fds[0]));
    peer = UniqueFd(fds[1]);
  }

  // A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
  // reader into a failed call instead of SIGPIPE, and the failure just ends the sending; the size
  // limit test relies on that when it drops its reader.
  void send(std::string_view bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t put = ::send(peer.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return;
      sent += static_cast<std::size_t>(put);
    }
  }

  SessionResult<std::string> read(Deadline deadline = deadline_after(5s)) {
    return reader.read_frame(std::nullopt, deadline);
  }
};

std::string message_of(const cua::SessionError& e) { return e.message(); }

TEST(IpcFrames, TwoFramesInOneArrivalAreReadOneByOne) {
  Pair p;
  p.send("{\"a\":1}\n{\"b\":2}\n");
  p.peer.reset();  // a second recv would now see the end of input
  // The line feed belongs to the returned frame.
  EXPECT_EQ(p.read(), "{\"a\":1}\n");
  EXPECT_EQ(p.read(), "{\"b\":2}\n");
  const auto end = p.read();
  ASSERT_FALSE(end);
  EXPECT_EQ(message_of(end.error()), "IPC connection closed before complete frame");
  EXPECT_TRUE(p.reader.saw_end_of_input());
}

TEST(IpcFrames, FrameSplitAcrossSlowArrivalsIsJoined) {
  Pair p;
  // The second cut falls inside the name "service_pid", so the pieces have to be joined as bytes
  // before anything is parsed.
  std::thread writer([&] {
    p.send("{\"protocol\":");
    std::this_thread::sleep_for(120ms);  // longer than the socket time-out
    p.send("5,\"service_");
    std::this_thread::sleep_for(120ms);
    p.send("pid\":77}\n");
  });
  const auto ack = read_ipc_frame<HelloAck>(p.reader, std::nullopt, deadline_after(5s));
  writer.join();
  ASSERT_TRUE(ack) << ack.error().display();
  EXPECT_EQ(ack->protocol, 5u);
  EXPECT_EQ(ack->service_pid, 77u);
}

TEST(IpcFrames, ParsingOfOneFrame) {
  // The acknowledgement with an unknown member that brings it to the given nesting depth.
  const auto nested = [](std::size_t depth) {
    // The object itself is level one and the arrays add depth - 1 more. nested(128) thus has 127
    // arrays and is accepted, while nested(129) is one level too deep.
    return "{\"protocol\":5,\"service_pid\":9,\"x\":" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}\n";
  };
  struct Case {
    std::string frame;
    const char* error_prefix;  // nullptr: accepted
  };
  // Accepted are a carriage return before the line feed, blanks around the value, unknown members,
  // and an array holding the members in order. Refused are a second value on the line, missing or
  // repeated members, a string for a number, a form feed, which is not JSON white space, and
  // arrays of the wrong length.
  const Case cases[] = {
      {"{\"protocol\":5,\"service_pid\":9}\r\n", nullptr},
      {" [5,9] \n", nullptr},
      {"{\"protocol\":5,\"service_pid\":9,\"other\":[1]}\n", nullptr},
      {"{\"protocol\":5,\"service_pid\":9} {\"protocol\":5,\"service_pid\":9}\n", "invalid IPC response frame: "},
      {"{\"protocol\":5}\n", "invalid IPC response frame: "},
      {"not json\n", "invalid IPC response frame: "},
      {"{\"protocol\":\"5\",\"service_pid\":9}\n", "invalid IPC response frame: "},
      {"{\"protocol\":5,\"service_pid\":9,\"protocol\":5}\n", "invalid IPC response frame: "},
      {"\f{\"protocol\":5,\"service_pid\":9}\n", "invalid IPC response frame: "},
      {"[5,9,1]\n", "invalid IPC response frame: "},
      {"[5]\n", "invalid IPC response frame: "},
      {nested(128), nullptr},
      {nested(129), "invalid IPC response frame: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // Each case gets its own connection, so bytes or errors of one frame cannot reach the next.
    Pair p;
    p.send(c.frame);
    const auto ack = read_ipc_frame<HelloAck>(p.reader, std::nullopt, deadline_after(5s));
    if (c.error_prefix == nullptr) {
      ASSERT_TRUE(ack) << ack.error().display();
      EXPECT_EQ(ack->service_pid, 9u);
    } else {
      ASSERT_FALSE(ack);
      EXPECT_TRUE(message_of(ack.error()).starts_with(c.error_prefix)) << message_of(ack.error());
    }
  }
}

TEST(IpcFrames, PeerClosingMidFrameIsReported) {
  Pair p;
  p.send("{\"protocol\":5,");
  p.peer.reset();
  const auto frame = p.read();
  ASSERT_FALSE(frame);
  EXPECT_EQ(message_of(frame.error()), "IPC connection closed before complete frame");
}

TEST(IpcFrames, SizeLimitCountsTheLineFeed) {
  Pair p;
  // The limit includes the line feed: kMaxFrameBytes - 1 blanks and the line feed make exactly
  // kMaxFrameBytes. The second frame is one byte longer.
  const std::string at_limit = std::string(kMaxFrameBytes - 1, ' ') + "\n";
  const std::string over_limit = std::string(kMaxFrameBytes, ' ') + "\n";
  // Sending runs on its own thread because a send blocks once the socket buffer is full, until the
  // reader takes bytes out.
  std::thread writer([&] {
    p.send(at_limit);
    p.send(over_limit);
  });
  const auto first = p.read(deadline_after(60s));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->size(), kMaxFrameBytes);
  const auto second = p.read(deadline_after(60s));
  p.reader = IpcReader();  // unblocks the writer
  writer.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(message_of(second.error()), "IPC frame is too large");
}

TEST(IpcFrames, WriterRefusesTextThatCannotFitAFrame) {
  Pair p;
  // The text alone is as long as the limit, so there is no room left for the line feed.
  const auto refused = write_ipc_frame(p.reader_fd, std::string(kMaxFrameBytes, ' '), std::nullopt,
                                       deadline_after(5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error()), "IPC frame is too large");
}

TEST(IpcFrames, WriteToAGonePeerIsAnErrorValue) {
  Pair p;
  p.peer.reset();
  const auto written = write_ipc_frame(p.reader_fd, "{}", std::nullopt, deadline_after(5s));
  ASSERT_FALSE(written);  // and the process is still here: no SIGPIPE
  EXPECT_EQ(message_of(written.error()), "Broken pipe");
}

TEST(IpcFrames, SilentPeerRunsIntoTheDeadline) {
  Pair p;
  const auto frame = p.read(deadline_after(200ms));
  ASSERT_FALSE(frame);
  EXPECT_EQ(message_of(frame.error()), "Computer Use RPC timed out");
}

TEST(IpcFrames, CancellationWinsOverAnExpiredDeadline) {
  CancelFlag flag;
  // The deadline has already passed, so once the flag is set both reasons apply and the order of
  // the checks decides the message.
  const Deadline past = cua::MonotonicClock::now() - 1s;
  EXPECT_EQ(message_of(check_interrupted(flag, past).error()), "Computer Use RPC timed out");
  flag.cancel();
  EXPECT_EQ(message_of(check_interrupted(flag, past).error()), "Computer Use RPC cancelled");

  Pair p;
  p.send("{}\n");  // a frame is ready, but the caller has given up
  EXPECT_EQ(message_of(p.reader.read_frame(flag, past).error()), "Computer Use RPC cancelled");
  EXPECT_EQ(message_of(write_ipc_frame(p.reader_fd, "{}", flag, past).error()), "Computer Use RPC cancelled");
}

TEST(IpcFrames, CancellingFromAnotherThreadStopsAWaitingRead) {
  Pair p;
  CancelFlag flag;
  // The thread has its own copy of the flag. Cancelling that copy must reach the one given to the
  // reader, so copies have to share their state.
  std::thread canceller([flag] {
    std::this_thread::sleep_for(150ms);
    flag.cancel();
  });
  // The deadline lies far behind the 150 ms, so only the flag can end this wait in time.
  const auto frame = p.reader.read_frame(flag, deadline_after(30s));
  canceller.join();
  ASSERT_FALSE(frame);
  EXPECT_EQ(message_of(frame.error()), "Computer Use RPC cancelled");
}

}  // namespace
