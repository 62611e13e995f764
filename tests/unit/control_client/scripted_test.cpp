// The control client against a scripted peer, for the messages and replies the platform
// simulator never sends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "logging/logging.hpp"

namespace control {
namespace {

using support::LogCapture;
using test::ReadFrame;
using test::ServerStream;
using test::WriteFrame;
using testing::HasSubstr;

// Runs the client against a peer whose script reads and writes whole frames, each a message code
// and an encoded record. A script starts with expectRegistration, because the client's first frame
// is its registration. It runs alongside the test body and tells it through a promise how far it
// has come, so that the body asks or checks only after the messages before that point were
// answered. Tests that get a connection end it in one order: Close, then the result of Run, then
// the peer's Finish.
template <class Record>
std::string encoded(const Record& record) {
  auto bytes = wire::MarshalWithCondition(record);
  if (!bytes) throw std::runtime_error(bytes.error().message);
  return *bytes;
}

// Throws on a payload that does not decode, since the fatal gtest assertions cannot be used in a
// function that returns a value.
template <class Record>
Record decoded(const std::string& payload) {
  Record record;
  if (auto r = wire::Unmarshal(payload, record); !r) throw std::runtime_error(r.error().message);
  return record;
}

// Every service made here has the same session, key and address, so a test that needs two distinct
// ones must change those fields itself. An empty password leaves the client to ask the peer for it
// with a resolve request.
model::WebServiceObject service(std::string password) {
  model::WebServiceObject s;
  s.SessionID = "s1";
  s.RandomKey = "rk-a";
  s.Address = "https://a.example/login";
  s.Password = std::move(password);
  return s;
}

// Reads the registration and checks what it carries.
void expectRegistration(ServerStream& ws) {
  auto [code, payload] = ReadFrame(ws);
  EXPECT_EQ(code, MSG_REGISTER);
  auto request = decoded<RegistrationRequest>(payload);
  EXPECT_EQ(request.Version, PROTOCOL_VERSION);
  EXPECT_EQ(request.ClientID, "sim-client");
}

// Each row answers the registration in a different wrong way: another message code, another
// version, and bytes that do not decode. NewClient must then fail with exactly the row's text.
TEST(ScriptedPeer, RegistrationRepliesThatAreRefused) {
  // One above the client's own version, which is 100001, hence the 100002 in the expected text.
  RegistrationReply otherVersion{PROTOCOL_VERSION + 1, true, "", {}, "", ""};
  const struct {
    uint8_t code;
    // A payload may contain zero bytes, so the truncated row gives its length of 3; without it the
    // string would end at its leading zero.
    std::string payload;
    std::string expected;
  } cases[] = {
      {MSG_WEB_CONNECTION, encoded(WebConnectionRequest{PROTOCOL_VERSION, "1", "s1", {}}),
       "Received unexpected message while waiting for registration reply"},
      {MSG_REGISTER_REPLY, encoded(otherVersion), "Failed to decode registration reply: Unsupported protocol version 100002"},
      {MSG_REGISTER_REPLY, std::string("\x00\x01\x86", 3), "Failed to decode registration reply"},
  };
  support::IoPool pool;
  CredCache cache;
  for (const auto& c : cases) {
    test::ScriptedPeer peer([&](ServerStream& ws) {
      expectRegistration(ws);
      WriteFrame(ws, c.code, c.payload);
    });
    auto client = pool.run(Client::NewClient(test::Parameters(peer.Url(), peer.CaPem(), cache)));
    // The error may be read only from a failed result, so a success ends the test here.
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message, c.expected);
    EXPECT_TRUE(peer.Finish());  // returns only once the client has hung up
  }
}

TEST(ScriptedPeer, MessagesOutOfPlaceAreLoggedAndTheConnectionGoesOn) {
  logging::SetLoggingLevel("DEBUG");
  LogCapture log;
  support::IoPool pool;
  CredCache cache;
  // Set once the peer has read the close reply. The stray frames were sent before that close
  // request, so they have been met by then.
  std::promise<void> repliesRead;
  test::ScriptedPeer peer([&](ServerStream& ws) {
    expectRegistration(ws);
    WriteFrame(ws, MSG_REGISTER_REPLY, encoded(RegistrationReply{PROTOCOL_VERSION, true, "", {"10.0.0.0/8"}, "", ""}));

    // Announced without a password, so the later ResolveSession for s1 and rk-a has to ask the
    // peer.
    WriteFrame(ws, MSG_WEB_CONNECTION, encoded(WebConnectionRequest{PROTOCOL_VERSION, "ann-7", "s1", {service("")}}));
    auto [code, payload] = ReadFrame(ws);
    EXPECT_EQ(code, MSG_WEB_CONNECTION_REPLY);
    EXPECT_EQ(decoded<WebConnectionReply>(payload), (WebConnectionReply{PROTOCOL_VERSION, "ann-7", ""}));

    // Codes the platform never sends are skipped; an undecodable request is still handled.
    WriteFrame(ws, MSG_REGISTER_REPLY, encoded(RegistrationReply{PROTOCOL_VERSION, true, "", {}, "", ""}));
    WriteFrame(ws, MSG_WEB_CONNECTION_REPLY, encoded(WebConnectionReply{PROTOCOL_VERSION, "x", ""}));
    WriteFrame(ws, MSG_WEB_CONNECTION_CLOSE, std::string(1, '\0'));
    std::tie(code, payload) = ReadFrame(ws);
    EXPECT_EQ(code, MSG_WEB_CONNECTION_CLOSE_REPLY);
    // The second field echoes the request's ID, as with ann-7 above; here nothing could be read,
    // so it is empty.
    EXPECT_EQ(decoded<WebConnectionCloseReply>(payload), (WebConnectionCloseReply{PROTOCOL_VERSION, "", ""}));
    repliesRead.set_value();

    // A reply's status does not matter.
    std::tie(code, payload) = ReadFrame(ws);
    EXPECT_EQ(code, MSG_RESOLVE_SESSION);
    auto request = decoded<ResolveSessionRequest>(payload);
    EXPECT_EQ(request, (ResolveSessionRequest{PROTOCOL_VERSION, "00000001", "s1", "rk-a"}));
    // The reply repeats the request's ID, by which the client finds the waiting call. The password
    // pw-1 appears nowhere else in the script, so getting it back proves that this reply was used.
    WriteFrame(ws, MSG_RESOLVE_SESSION_REPLY,
               encoded(ResolveSessionReply{PROTOCOL_VERSION, request.ID, "some status", "s1", service("pw-1")}));
  });

  auto client = pool.run(Client::NewClient(test::Parameters(peer.Url(), peer.CaPem(), cache)));
  ASSERT_TRUE(client.ok()) << client.error().message;
  // Run has to be going before the wait below, because the peer's script goes on only when its
  // announce is answered.
  auto running = pool.start((*client)->Run());
  // The limit turns a stalled script into a failure instead of a test that hangs.
  ASSERT_EQ(repliesRead.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto password = pool.run((*client)->ResolveSession("s1", "rk-a"));
  ASSERT_TRUE(password.ok()) << password.error().message;
  EXPECT_EQ(*password, "pw-1");

  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("Connection[control]: invalid message from server: 37"));
  EXPECT_THAT(text, HasSubstr("Connection[control]: invalid message from server: 33"));
  EXPECT_THAT(text, HasSubstr("Connection[control]: failed to decode web connection close request message: "));
  // Handling goes on after the failed decode with a version of 0, which the version check reports
  // under the same prefix.
  EXPECT_THAT(text, HasSubstr("Connection[control]: failed to decode web connection close request message: "
                              "unsupported protocol version 0"));
  (void)(*client)->Close();
  // Waits until Run has ended, so that it no longer uses the client, the cache or the pool when
  // they are destroyed.
  running.get();
  EXPECT_TRUE(peer.Finish());
}

// The peer holds back the answer to the first request until the second has been asked:
// the late answer arrives while another request waits, and carries another password, so
// a reply matched by anything but its request ID would hand the wrong password out.
TEST(ScriptedPeer, AReplyAfterTheLimitIsDroppedAndAnswersNoOtherRequest) {
  logging::SetLoggingLevel("DEBUG");
  LogCapture log;
  support::IoPool pool;
  CredCache cache;
  // Both belong to session s1; the changed key and address make b a separate service with a
  // request of its own.
  model::WebServiceObject a = service(""), b = service("");
  b.RandomKey = "rk-b";
  b.Address = "https://b.example/login";
  std::promise<void> announced;
  test::ScriptedPeer peer([&](ServerStream& ws) {
    expectRegistration(ws);
    WriteFrame(ws, MSG_REGISTER_REPLY, encoded(RegistrationReply{PROTOCOL_VERSION, true, "", {}, "", ""}));
    WriteFrame(ws, MSG_WEB_CONNECTION, encoded(WebConnectionRequest{PROTOCOL_VERSION, "ann-1", "s1", {a, b}}));
    EXPECT_EQ(ReadFrame(ws).first, MSG_WEB_CONNECTION_REPLY);
    announced.set_value();

    auto [code, payload] = ReadFrame(ws);
    // A fatal assertion inside the lambda ends only the peer's script, not the test, which then
    // fails at its own waits or checks.
    ASSERT_EQ(code, MSG_RESOLVE_SESSION);
    const auto first = decoded<ResolveSessionRequest>(payload);
    std::tie(code, payload) = ReadFrame(ws);  // sent only once the first has failed
    ASSERT_EQ(code, MSG_RESOLVE_SESSION);
    const auto second = decoded<ResolveSessionRequest>(payload);
    EXPECT_EQ(second.Rand, "rk-b");
    model::WebServiceObject lateA = a, onTimeB = b;
    lateA.Password = "late-password-a";
    onTimeB.Password = "password-b";
    // Sent before the second answer on purpose: the other way round, the second request could be
    // finished before the late reply arrived, and no request would be waiting for it to be
    // confused with.
    WriteFrame(ws, MSG_RESOLVE_SESSION_REPLY, encoded(ResolveSessionReply{PROTOCOL_VERSION, first.ID, "", "s1", lateA}));
    WriteFrame(ws, MSG_RESOLVE_SESSION_REPLY, encoded(ResolveSessionReply{PROTOCOL_VERSION, second.ID, "", "s1", onTimeB}));
  });

  auto params = test::Parameters(peer.Url(), peer.CaPem(), cache);
  // Long enough for the second request's answer on a loaded machine; the first waits it out.
  params.ResolveTimeout = std::chrono::seconds(3);
  auto client = pool.run(Client::NewClient(params));
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto running = pool.start((*client)->Run());
  ASSERT_EQ(announced.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Blocks for the full 3 s, as the peer does not answer yet. Only its failure lets the next call
  // send the request for which the script is waiting.
  auto late = pool.run((*client)->ResolveSession("s1", "rk-a"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "Error resolving credentials: no reply within 3s");
  auto onTime = pool.run((*client)->ResolveSession("s1", "rk-b"));
  ASSERT_TRUE(onTime.ok()) << onTime.error().message;
  EXPECT_EQ(*onTime, "password-b");
  // 00000001 is the ID of the first request. The line is waited for, not read at once, so the
  // check does not depend on when it is written.
  EXPECT_TRUE(log.waitFor("Received resolve session reply for an unknown request ID 00000001", std::chrono::seconds(30)))
      << log.text();

  (void)(*client)->Close();
  running.get();
  EXPECT_TRUE(peer.Finish());
}

// The platform announces sessions and closes them again in quick succession. The cache
// must end as the messages left it in the order they were sent, however the two threads of
// the pool that runs the connection pick up the work each message makes: were a message's
// cache update a task of its own, an announce would now and then land after its close.
TEST(ScriptedPeer, AnnouncesAndClosesTakeEffectInArrivalOrder) {
  logging::SetLoggingLevel("INFO");
  LogCapture log;
  support::IoPool pool;
  CredCache cache;
  constexpr int kSessions = 2000;
  auto sessionID = [](int i) { return "s" + std::to_string(i); };
  // Sessions 0, 3, 6 and so on get a second announce after their close and must end up stored; the
  // others must be gone.
  auto announcedAgain = [](int i) { return i % 3 == 0; };
  std::promise<void> repliesRead;
  test::ScriptedPeer peer([&](ServerStream& ws) {
    expectRegistration(ws);
    WriteFrame(ws, MSG_REGISTER_REPLY, encoded(RegistrationReply{PROTOCOL_VERSION, true, "", {}, "", ""}));
    // Counts one reply for each frame sent: an announce and a close for 2000 sessions, and 667
    // second announces, 4667 in all.
    int expected = 0;
    auto announce = [&](int i) {
      model::WebServiceObject a = service(""), b = service("");
      a.SessionID = b.SessionID = sessionID(i);
      b.Address = "https://b.example/login";
      WriteFrame(ws, MSG_WEB_CONNECTION, encoded(WebConnectionRequest{PROTOCOL_VERSION, "ann", sessionID(i), {a, b}}));
      ++expected;
    };
    // Writes everything without reading a reply in between, so that messages pile up at the client
    // and their handling has a chance to overlap.
    for (int i = 0; i < kSessions; ++i) {
      announce(i);
      WriteFrame(ws, MSG_WEB_CONNECTION_CLOSE, encoded(WebConnectionCloseRequest{PROTOCOL_VERSION, "close", sessionID(i)}));
      ++expected;
      if (announcedAgain(i)) announce(i);
    }
    for (int replies = 0; replies < expected; ++replies) {
      const uint8_t code = ReadFrame(ws).first;
      // Accepts the two kinds of reply in any order; the order that matters is checked in the
      // cache.
      ASSERT_TRUE(code == MSG_WEB_CONNECTION_REPLY || code == MSG_WEB_CONNECTION_CLOSE_REPLY) << int(code);
    }
    repliesRead.set_value();
  });

  auto client = pool.run(Client::NewClient(test::Parameters(peer.Url(), peer.CaPem(), cache)));
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto running = pool.start((*client)->Run());
  ASSERT_EQ(repliesRead.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  int wrong = 0;
  for (int i = 0; i < kSessions; ++i) {
    // Credentials and announcer are looked up separately and must agree: session 3 has both,
    // session 4 neither. Mismatches are counted, so a broken order gives one number and not
    // thousands of failures.
    const bool stored = cache.GetCredentials(sessionID(i)).second;
    const bool hasAnnouncer = cache.announcer(sessionID(i)).has_value();
    if (stored != announcedAgain(i) || hasAnnouncer != announcedAgain(i)) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "sessions whose cache entry does not match the last message about them";
  // Division rounded up: 2002 / 3 gives 667, for the multiples of 3 from 0 to 1998. This also
  // catches entries under IDs the loop does not ask for.
  EXPECT_EQ(cache.sessionCount(), static_cast<std::size_t>((kSessions + 2) / 3));

  (void)(*client)->Close();
  running.get();
  EXPECT_TRUE(peer.Finish());
}

}  // namespace
}  // namespace control
