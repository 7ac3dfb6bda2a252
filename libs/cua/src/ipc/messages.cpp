/*
 * Converts the IPC messages to and from JSON text and computes the proof carried by the hello.
 * Each decoder lets read_record sort the members into slots that follow its kNames array, then
 * reads the slots in turn and returns the first error. Request params and response results stay
 * raw JSON in both directions, so their content is left to the code that handles the method. The
 * proof is never decoded: the receiver computes it again from the same inputs and compares.
 */
#include <array>

#include "cua/encoding.h"
#include "cua/hashes.h"
#include "cua/ipc.h"

namespace cua::ipc {
namespace {

// A missing member gives an error that names the field, while a member of the wrong type gives the
// error of read. An explicit null counts as a member here and goes to read, unlike in present.
template <class T>
json::Result<T> required(const std::optional<json::Raw>& raw, std::string_view name,
                         json::Result<T> (*read)(json::Raw)) {
  if (!raw) return std::unexpected(json::missing_field(name));
  return read(*raw);
}

// Absent and null both mean "no value".
std::optional<json::Raw> present(const std::optional<json::Raw>& raw) {
  if (!raw || json::is_null(*raw)) return std::nullopt;
  return raw;
}

}  // namespace

std::string to_json(const HelloRequest& m) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("protocol");
  w.uint(m.protocol);
  w.key("pid");
  w.uint(m.pid);
  w.key("nonce");
  w.string(m.nonce);
  w.key("proof");
  w.string(m.proof);
  w.end_object();
  return out;
}

std::string to_json(const HelloAck& m) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("protocol");
  w.uint(m.protocol);
  w.key("service_pid");
  w.uint(m.service_pid);
  w.end_object();
  return out;
}

std::string to_json(const RpcRequest& m) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.uint(m.id);
  w.key("method");
  w.string(m.method);
  w.key("params");
  // Goes in as JSON text, not as a quoted string, so params must already be one complete value
  // such as {}.
  w.raw(m.params);
  w.end_object();
  return out;
}

std::string to_json(const RpcResponse& m) {
  // An observation's result runs to megabytes: one allocation, no regrowth at the closing brace.
  std::string out;
  // Written without spaces, the envelope {"id":,"result":} takes 17 characters and a 64-bit id at
  // most 20 digits, 37 in all, so 48 spare bytes are enough. Escaped characters in an error can
  // still make the text outgrow the reservation.
  out.reserve((m.result ? m.result->size() : 0) + (m.error ? m.error->size() : 0) + 48);
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.uint(m.id);
  if (m.result) {
    w.key("result");
    w.raw(*m.result);
  }
  if (m.error) {
    w.key("error");
    w.string(*m.error);
  }
  w.end_object();
  return out;
}

json::Result<HelloRequest> decode_hello_request(std::string_view text) {
  // A name's position here is its index into the members, so reordering the names means changing
  // the reads below as well.
  static constexpr std::array<std::string_view, 4> kNames{"protocol", "pid", "nonce", "proof"};
  const auto members = json::read_record(text, kNames);
  if (!members) return std::unexpected(members.error());
  const auto& m = *members;
  HelloRequest hello;
  const auto protocol = required(m[0], kNames[0], json::read_u32);
  if (!protocol) return std::unexpected(protocol.error());
  const auto pid = required(m[1], kNames[1], json::read_u32);
  if (!pid) return std::unexpected(pid.error());
  auto nonce = required(m[2], kNames[2], json::read_string);
  if (!nonce) return std::unexpected(nonce.error());
  auto proof = required(m[3], kNames[3], json::read_string);
  if (!proof) return std::unexpected(proof.error());
  hello.protocol = *protocol;
  hello.pid = *pid;
  hello.nonce = std::move(*nonce);
  hello.proof = std::move(*proof);
  return hello;
}

json::Result<HelloAck> decode_hello_ack(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kNames{"protocol", "service_pid"};
  const auto members = json::read_record(text, kNames);
  if (!members) return std::unexpected(members.error());
  const auto protocol = required((*members)[0], kNames[0], json::read_u32);
  if (!protocol) return std::unexpected(protocol.error());
  const auto pid = required((*members)[1], kNames[1], json::read_u32);
  if (!pid) return std::unexpected(pid.error());
  return HelloAck{*protocol, *pid};
}

json::Result<RpcRequest> decode_rpc_request(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kNames{"id", "method", "params"};
  const auto members = json::read_record(text, kNames);
  if (!members) return std::unexpected(members.error());
  const auto& m = *members;
  const auto id = required(m[0], kNames[0], json::read_u64);
  if (!id) return std::unexpected(id.error());
  auto method = required(m[1], kNames[1], json::read_string);
  if (!method) return std::unexpected(method.error());
  // Only the presence of params is checked. A null or an array passes here and is left to the code
  // that answers the method.
  if (!m[2]) return std::unexpected(json::missing_field(kNames[2]));
  return RpcRequest{*id, std::move(*method), std::string(*m[2])};
}

json::Result<RpcResponse> decode_rpc_response(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kNames{"id", "result", "error"};
  const auto members = json::read_record(text, kNames);
  if (!members) return std::unexpected(members.error());
  const auto& m = *members;
  const auto id = required(m[0], kNames[0], json::read_u64);
  if (!id) return std::unexpected(id.error());
  // A response with both a result and an error, or with neither, is accepted here;
  // RemoteAppSession::exchange looks at the error first and reads a missing result as null.
  RpcResponse response{*id, std::nullopt, std::nullopt};
  if (const auto result = present(m[1])) response.result = std::string(*result);
  if (const auto error = present(m[2])) {
    auto text_of_error = json::read_string(*error);
    if (!text_of_error) return std::unexpected(text_of_error.error());
    response.error = std::move(*text_of_error);
  }
  return response;
}

// Hashes the domain, the decimal pid and the nonce with a hasher built from the secret. The zero
// bytes mark where the fields end: without them pid 12 with nonce 3a and pid 1 with nonce 23a
// would both feed in 123a and share a proof. Client and service both come through here, so a
// change to the order or the format breaks the hello between builds that differ.
std::string hello_proof(const Secret& secret, std::uint32_t pid, std::string_view nonce) {
  static constexpr std::array<std::uint8_t, 1> kZero{0};
  Blake3Hasher hasher(secret);
  hasher.update(kProofDomain);
  hasher.update(kZero);
  hasher.update(std::to_string(pid));
  hasher.update(kZero);
  hasher.update(nonce);
  const auto digest = hasher.finalize();
  return hex_encode(digest);
}

bool proof_matches(const Secret& secret, std::uint32_t pid, std::string_view nonce,
                   std::string_view proof) {
  const std::string expected = hello_proof(secret, pid, nonce);
  // The loop below indexes proof up to the size of expected, so unequal lengths have to be settled
  // first.
  if (proof.size() != expected.size()) return false;
  // Accumulate every difference so the time taken does not depend on where they are.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // A differing character sets bits that later equal ones cannot clear: 'a' against 'c' gives
    // 0x61 ^ 0x63 = 0x02, and difference stays nonzero to the end.
    difference |= static_cast<unsigned char>(expected[i] ^ proof[i]);
  }
  return difference == 0;
}

}  // namespace cua::ipc
