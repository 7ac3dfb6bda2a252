/*
 * Checks the hello proof and the JSON form of the IPC messages as plain function calls, with no
 * socket or process. The proof tests use a fixed secret and nonce, so the result can be compared
 * with a known digest and then spoiled one input at a time. The message tests cover writing and
 * decoding separately, including the texts that must be refused.
 */
#include <gtest/gtest.h>

#include "cua/ipc.h"

namespace {

using namespace cua::ipc;

// Byte i has the value i, which gives the same key on every run, as the fixed digest below needs.
Secret counting_secret() {
  Secret s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

constexpr std::string_view kNonce = "00112233445566778899aabbccddeeff";

TEST(HelloProof, KeyedBlake3OverLabelPidAndNonce) {
  // Reference digest from b3sum --keyed over "brisq-cua-ipc-v2\0" "4242\0" nonce.
  EXPECT_EQ(hello_proof(counting_secret(), 4242, kNonce),
            "b94ca48e7b786daedecbe5fc0a05a8c046c8367faee8353051469561c00175ed");
}

TEST(HelloProof, VerifiesOnlyTheExactProof) {
  const Secret secret = counting_secret();
  const std::string proof = hello_proof(secret, 4242, kNonce);
  EXPECT_TRUE(proof_matches(secret, 4242, kNonce, proof));
  std::string flipped = proof;
  // The replacement is again a valid digit, so length and alphabet stay right and only the value
  // is wrong.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  EXPECT_FALSE(proof_matches(secret, 4242, kNonce, flipped));
  EXPECT_FALSE(proof_matches(secret, 4243, kNonce, proof));
  // The first 63 of 64 digits are correct; a comparison that stops at the shorter text would
  // accept them.
  EXPECT_FALSE(proof_matches(secret, 4242, kNonce, proof.substr(0, 63)));
  EXPECT_FALSE(proof_matches(secret, 4242, kNonce, ""));
  Secret other = secret;
  // Changes a single bit: the last byte goes from 31 to 30.
  other[31] ^= 1;
  EXPECT_FALSE(proof_matches(other, 4242, kNonce, proof));
}

TEST(IpcMessages, WrittenCompactInMemberOrder) {
  EXPECT_EQ(to_json(HelloRequest{5, 42, "n", "p"}), R"({"protocol":5,"pid":42,"nonce":"n","proof":"p"})");
  EXPECT_EQ(to_json(HelloAck{5, 7}), R"({"protocol":5,"service_pid":7})");
  // The params are JSON text already and are inserted as they are; quoting them would send a
  // string instead of an object.
  EXPECT_EQ(to_json(RpcRequest{3, "list_apps", "{}"}), R"({"id":3,"method":"list_apps","params":{}})");
  // A result that is absent is left out, not written as null.
  EXPECT_EQ(to_json(RpcResponse{3, std::nullopt, "no"}), R"({"id":3,"error":"no"})");
}

TEST(IpcMessages, ResponseTreatsNullAsAbsent) {
  const auto both_null = decode_rpc_response(R"({"id":4,"result":null,"error":null,"extra":1})");
  ASSERT_TRUE(both_null) << both_null.error();
  EXPECT_EQ(both_null->id, 4u);
  EXPECT_FALSE(both_null->result);
  EXPECT_FALSE(both_null->error);
  const auto as_array = decode_rpc_response(R"([9,{"a":[1,2]},"boom"])");
  ASSERT_TRUE(as_array) << as_array.error();
  // The result stays raw JSON text, while the error is decoded, so boom comes without its quotes.
  EXPECT_EQ(as_array->result, std::optional<std::string>(R"({"a":[1,2]})"));
  EXPECT_EQ(as_array->error, std::optional<std::string>("boom"));
}

TEST(IpcMessages, RejectsWrongShapes) {
  // Refused in turn are a missing id, a negative id and an error that is not a string.
  EXPECT_FALSE(decode_rpc_response(R"({"result":1})"));
  EXPECT_FALSE(decode_rpc_response(R"({"id":-1})"));
  EXPECT_FALSE(decode_rpc_response(R"({"id":1,"error":5})"));
  // An array holds all three members; a short one is not a response without an error.
  EXPECT_EQ(decode_rpc_response(R"([7,{"ok":true}])").error(), "invalid length 2, expected a record with 3 elements");
  EXPECT_EQ(decode_rpc_response("[7]").error(), "invalid length 1, expected a record with 3 elements");
  EXPECT_FALSE(decode_hello_ack(R"({"protocol":5,"service_pid":1,"protocol":5})"));
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold; it must not wrap round
  // to 0.
  EXPECT_FALSE(decode_hello_ack(R"({"protocol":5,"service_pid":4294967296})"));
  EXPECT_FALSE(decode_hello_request(R"({"protocol":5,"pid":1,"nonce":"n"})"));
}

}  // namespace
