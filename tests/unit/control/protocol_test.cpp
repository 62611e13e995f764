#include "control/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace control {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

model::WebServiceObject service(const std::string& tag) {
  return {tag + "-session", tag + "-key", "https://" + tag + ".example/login", "https://" + tag + ".example",
          "https://" + tag + ".example/", "user", "secret", "u", "p", "https://" + tag + ".example/post",
          "password"};
}

TEST(MessageName, NamesEveryCodeAndFlagsOthers) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {
      {32, "MSG_WEB_CONNECTION[32]"},       {33, "MSG_WEB_CONNECTION_REPLY[33]"},
      {34, "MSG_WEB_CONNECTION_CLOSE[34]"}, {35, "MSG_WEB_CONNECTION_CLOSE_REPLY[35]"},
      {36, "MSG_REGISTER[36]"},             {37, "MSG_REGISTER_REPLY[37]"},
      {38, "MSG_RESOLVE_SESSION[38]"},      {39, "MSG_RESOLVE_SESSION_REPLY[39]"},
      {0, "{unknown 0}"},                   {40, "{unknown 40}"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageName(c.code), c.name);
}

TEST(ControlRecords, WebConnectionReplyMakesTheKnownFrame) {
  auto payload = wire::MarshalWithCondition(WebConnectionReply{PROTOCOL_VERSION, "7", ""});
  ASSERT_TRUE(payload.ok());
  // Code byte and 4-byte big-endian length in front, as the transport frames it.
  std::string frame = bytes({MSG_WEB_CONNECTION_REPLY, 0, 0, 0, static_cast<int>(payload->size())}) + *payload;
  EXPECT_EQ(frame, bytes({0x21, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x01, 0x86, 0xA1, 0x00, 0x00, 0x00, 0x01, 0x37, 0x00,
                          0x00, 0x00, 0x00}));
}

TEST(ControlRecords, ResolveReplyCarriesElevenTextsWithoutCount) {
  ResolveSessionReply reply{PROTOCOL_VERSION, "00000001", "", "s", service("a")};
  auto payload = wire::MarshalWithCondition(reply);
  ASSERT_TRUE(payload.ok());
  auto head = wire::MarshalWithCondition(ResolveSessionRequest{PROTOCOL_VERSION, "00000001", "", "s"});
  auto nested = wire::MarshalWithCondition(service("a"));
  EXPECT_EQ(*payload, *head + *nested);
}

template <class T>
void expectRoundTrip(const T& record) {
  auto payload = wire::MarshalWithCondition(record);
  ASSERT_TRUE(payload.ok()) << payload.error().message;
  T back;
  auto r = wire::Unmarshal(*payload, back);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(back, record);
}

TEST(ControlRecords, EveryMessageRoundTrips) {
  expectRoundTrip(RegistrationRequest{PROTOCOL_VERSION, "client", "secret", "rdp-proxy", "-----BEGIN CSR-----"});
  expectRoundTrip(RegistrationReply{PROTOCOL_VERSION, true, "", {"10.0.0.0/8", "192.0.2.0/24"}, "cert", "ca"});
  expectRoundTrip(RegistrationReply{PROTOCOL_VERSION, false, "refused", {}, "", ""});
  expectRoundTrip(WebConnectionRequest{PROTOCOL_VERSION, "id", "s", {service("a"), service("b")}});
  expectRoundTrip(WebConnectionRequest{PROTOCOL_VERSION, "id", "s", {}});
  expectRoundTrip(WebConnectionReply{PROTOCOL_VERSION, "id", ""});
  expectRoundTrip(WebConnectionCloseRequest{PROTOCOL_VERSION, "id", "s"});
  expectRoundTrip(WebConnectionCloseReply{PROTOCOL_VERSION, "id", ""});
  expectRoundTrip(ResolveSessionRequest{PROTOCOL_VERSION, "00001000", "s", "rand"});
  expectRoundTrip(ResolveSessionReply{PROTOCOL_VERSION, "00001000", "ok", "s", service("c")});
}

TEST(ControlRecords, EmptyServiceListIsACountOfZero) {
  auto payload = wire::MarshalWithCondition(WebConnectionRequest{PROTOCOL_VERSION, "", "", {}});
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->substr(payload->size() - 4), bytes({0, 0, 0, 0}));
}

TEST(ControlRecords, RecordFailingInItsFirstFieldShowsVersionZero) {
  WebConnectionCloseRequest request;
  EXPECT_FALSE(wire::Unmarshal(bytes({0, 1}), request).ok());
  EXPECT_EQ(request.Version, 0u);
}

}  // namespace
}  // namespace control
