/*
 * Moves length-prefixed frames over a socket: a byte count, least significant byte first, then the
 * body. Senders pass the result of encode_frame to send_all, while read_frame takes the prefix and
 * then the body through recv_exact. Both loops look at the cancel flag and the deadline before
 * each system call, so a blocked call delays that check until it returns.
 */
#include <sys/socket.h>

#include <cerrno>

#include "cua/rpc.h"

namespace cua::rpc {
namespace {

// A socket timeout shows up as EAGAIN; treating it as retryable sends the loops back to
// check_interrupted.
bool retryable(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINTR;
}

// The flag wins over an expired deadline.
RpcResult<void> check_interrupted(const FrameIo& io) {
  if (io.cancel != nullptr && io.cancel->is_cancelled()) return std::unexpected("native CUA cancelled");
  if (MonotonicClock::now() > io.deadline) return std::unexpected("native CUA deadline exceeded");
  return {};
}

}  // namespace

std::string encode_frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(kFramePrefixBytes + body.size());
  // A 300-byte body (0x012C) gives a prefix that starts with 0x2C, 0x01.
  for (std::size_t i = 0; i < kFramePrefixBytes; ++i) {
    frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  frame.append(body);
  return frame;
}

std::uint32_t decode_frame_length(const char (&prefix)[kFramePrefixBytes]) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < kFramePrefixBytes; ++i) {
    // Without the unsigned char step, a prefix byte of 0x80 could sign-extend and set the bits
    // above it.
    n |= static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i])) << (8 * i);
  }
  return n;
}

RpcResult<void> send_all(int fd, std::string_view bytes, const FrameIo& io) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (auto ok = check_interrupted(io); !ok) return ok;
    // MSG_NOSIGNAL: a peer that has gone away is an error value, not SIGPIPE.
    const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put > 0) {
      // A send may take only part of the bytes; the next pass continues after them.
      sent += static_cast<std::size_t>(put);
    } else if (put == 0) {
      return std::unexpected("native CUA connection closed during write");
    } else if (!retryable(errno)) {
      return std::unexpected(ipc::system_error_text(errno));
    }
  }
  return {};
}

RpcResult<void> recv_exact(int fd, char* data, std::size_t size, const FrameIo& io) {
  std::size_t got = 0;
  while (got < size) {
    if (auto ok = check_interrupted(io); !ok) return ok;
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // serve_rpc_connection compares this exact text to recognise a hang-up, so rewording it
      // changes that result.
      return std::unexpected("native CUA connection closed");
    } else if (!retryable(errno)) {
      return std::unexpected(ipc::system_error_text(errno));
    }
  }
  return {};
}

RpcResult<std::string> read_frame(int fd, const FrameIo& io) {
  char prefix[kFramePrefixBytes];
  if (auto ok = recv_exact(fd, prefix, sizeof prefix, io); !ok) return std::unexpected(ok.error());
  const std::uint32_t n = decode_frame_length(prefix);
  // Checked before the allocation below, because the peer chooses n.
  if (n == 0 || n > kMaxFrameBody) return std::unexpected("native CUA frame exceeds size limit or is empty");
  std::string body(n, '\0');
  if (auto ok = recv_exact(fd, body.data(), body.size(), io); !ok) return std::unexpected(ok.error());
  return body;
}

}  // namespace cua::rpc
