/*
 * Sends and receives JSON messages as lines, a newline ending each frame. Reading goes through a
 * buffer that outlives the call, so bytes after a newline wait for the next frame. Both directions
 * check cancellation and deadline around their blocking calls, and rely on the socket time-outs to
 * wake them for it. The typed readers pass a received frame on to their decoder.
 */
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cua/ipc.h"

namespace cua::ipc {
namespace {

SessionError service_error(std::string message) { return SessionError::service(std::move(message)); }

// Would-block, timed-out and interrupted calls are retried after another look
// at the flag and the deadline.
bool retryable(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINTR;
}

// A read error is passed on unchanged; only a decoding error gets the prefix, which keeps
// transport and content failures apart.
template <class T>
SessionResult<T> decode_frame(const SessionResult<std::string>& frame,
                              json::Result<T> (*decode)(std::string_view)) {
  if (!frame) return std::unexpected(frame.error());
  auto message = decode(*frame);
  if (!message) return std::unexpected(service_error("invalid IPC response frame: " + message.error()));
  return std::move(*message);
}

}  // namespace

IpcReader::IpcReader(UniqueFd fd) : fd_(std::move(fd)), buffer_(kReadBufferBytes) {}

// The frame comes back with its newline. Bytes already taken for an unfinished frame are dropped
// on error, so reading cannot resume in the middle of it.
SessionResult<std::string> IpcReader::read_frame(const OptionalCancel& cancel, Deadline deadline) {
  std::string frame;
  for (;;) {
    if (auto ok = check_interrupted(cancel, deadline); !ok) return std::unexpected(ok.error());
    // Receives only when the buffer is used up; otherwise a complete frame already waiting there
    // could be held up by a blocking recv.
    if (begin_ == end_) {
      const ssize_t got = ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
      if (got == 0) {
        saw_end_ = true;
        return std::unexpected(service_error("IPC connection closed before complete frame"));
      }
      if (got < 0) {
        // Goes back to the check above, so a silent peer cannot outlast the deadline by more than
        // about one socket time-out.
        if (retryable(errno)) continue;
        return std::unexpected(service_error(system_error_text(errno)));
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    const auto newline = std::find(first, last, '\n');
    // Takes the newline along if there is one. With the 12 bytes {"a":1}\n{"b" buffered, the frame
    // gets 8, begin_ becomes 8, and the remaining 4 start the next frame.
    const auto take_end = newline == last ? last : newline + 1;
    frame.append(first, take_end);
    begin_ += static_cast<std::size_t>(take_end - first);
    // Checked after each chunk, so a peer that sends no newline cannot make the frame grow without
    // bound.
    if (frame.size() > kMaxFrameBytes) return std::unexpected(service_error("IPC frame is too large"));
    if (newline != last) return frame;
  }
}

SessionResult<void> write_ipc_frame(int fd, std::string_view message_json,
                                    const OptionalCancel& cancel, Deadline deadline) {
  if (auto ok = check_interrupted(cancel, deadline); !ok) return ok;
  // Uses >= because the newline adds a byte: a message of kMaxFrameBytes - 1 becomes a frame of
  // exactly kMaxFrameBytes, which read_frame still accepts.
  if (message_json.size() >= kMaxFrameBytes) return std::unexpected(service_error("IPC frame is too large"));
  std::string frame;
  frame.reserve(message_json.size() + 1);
  // The message must hold no raw newline, or the reader would split it into two frames.
  frame.append(message_json);
  frame.push_back('\n');
  std::size_t sent = 0;
  while (sent < frame.size()) {
    if (auto ok = check_interrupted(cancel, deadline); !ok) return ok;
    // MSG_NOSIGNAL: a peer that has gone away is an error value, not SIGPIPE.
    const ssize_t put = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (put > 0) {
      // send may take part of the data: if 6 of 10 bytes went out, the next round sends the
      // remaining 4.
      sent += static_cast<std::size_t>(put);
    } else if (put == 0) {
      return std::unexpected(service_error("IPC connection closed during write"));
    } else if (!retryable(errno)) {
      return std::unexpected(service_error(system_error_text(errno)));
    }
  }
  return {};
}

template <>
SessionResult<HelloAck> read_ipc_frame<HelloAck>(IpcReader& reader, const OptionalCancel& cancel,
                                                 Deadline deadline) {
  return decode_frame(reader.read_frame(cancel, deadline), decode_hello_ack);
}

template <>
SessionResult<RpcResponse> read_ipc_frame<RpcResponse>(IpcReader& reader, const OptionalCancel& cancel,
                                                       Deadline deadline) {
  return decode_frame(reader.read_frame(cancel, deadline), decode_rpc_response);
}

}  // namespace cua::ipc
