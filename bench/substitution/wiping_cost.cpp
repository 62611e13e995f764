// The daemon's share of one substituted exchange that carries the password, done twice
// side by side: as the daemon does it, every buffer wiped (the read buffer's blocks, the
// message, the control payload, the decoded record, the escaped password, the body), and
// the same steps with ordinary strings and buffers that are freed unwiped. Rounds
// alternate between the two, starting with either in turn; the median round counts.
//
//   bench_wiping_cost [exchanges per round] [rounds]
//
// Prints the nanoseconds per exchange of each and their difference, to set beside the
// exchange's own cost (bench/local_socket, bench/substitution).

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "control/protocol.hpp"
#include "evaluation/escaping.hpp"
#include "evaluation/substitution.hpp"
#include "model/web_service_object.hpp"
#include "secret/bytes.hpp"
#include "secret/wiping_allocator.hpp"
#include "wire/marshal.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPlaceholder = "PLC7hold3r";
constexpr std::string_view kPassword = "Qz7 pw&<k9>\"'\\=+%Vx";

// The resolve reply as the platform sends it, and a login body of the usual size.
struct Input {
  std::string message;  // control header and payload
  std::string body;
};

Input makeInput() {
  model::WebServiceObject service;
  service.RandomKey = std::string(kPlaceholder);
  service.Address = "https://portal.example/";
  service.LoginRequestUrl = "https://portal.example/login";
  service.LoginRequestPasswordProperty = "password";
  service.Password = std::string(kPassword);
  const control::ResolveSessionReply reply{control::PROTOCOL_VERSION, "00000001", "", "5e55-10n", service};
  const std::string payload = wire::MarshalWithCondition(reply).value();
  std::string message(5, '\0');
  message[0] = static_cast<char>(control::MSG_RESOLVE_SESSION_REPLY);
  for (int i = 0; i < 4; ++i) message[1 + i] = static_cast<char>(payload.size() >> (8 * (3 - i)));
  std::string body = "username=alice.example&password=" + std::string(kPlaceholder) + "&remember=1&token=";
  body.append(200 - body.size(), 'x');
  return {message + payload, body};
}

// The resolve reply's record as it was before the password had a type of its own.
struct PlainReply {
  std::uint32_t Version = 0;
  std::string ID, Status, SessionID;
  model::WebServiceObject WebServiceObject;
  static constexpr auto fieldTable() {
    using R = PlainReply;
    return std::tuple{wire::field(&R::Version), wire::field(&R::ID), wire::field(&R::Status),
                      wire::field(&R::SessionID), wire::field(&R::WebServiceObject)};
  }
};

// The form escaping and the replacement, written to ordinary strings; byte for byte what
// the daemon's own produce.
std::string plainQueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string plainReplaceFirst(std::string_view body, std::string_view placeholder, std::string_view replacement) {
  std::string out;
  out.reserve(body.size() + 2 * replacement.size());
  size_t from = 0;
  for (int replaced = 0; replaced < 2; ++replaced) {
    const size_t at = body.find(placeholder, from);
    if (at == std::string_view::npos) break;
    out.append(body.substr(from, at - from)).append(replacement);
    from = at + placeholder.size();
  }
  out.append(body.substr(from));
  return out;
}

template <class Buffer>
void fill(Buffer& buffer, const std::string& message) {
  auto room = buffer.prepare(message.size());
  std::memcpy(room.data(), message.data(), message.size());
  buffer.commit(message.size());
}

// Stands for the WebSocket stream's fixed read buffer, whose free part the daemon zeroes
// after each message.
char g_streamReadBuffer[1536];

size_t wipedExchange(const Input& in) {
  boost::beast::basic_flat_buffer<secret::WipingAllocator<char>> read;
  fill(read, in.message);
  secret::wipe(g_streamReadBuffer, sizeof g_streamReadBuffer);
  const auto bytes = read.data();
  const secret::Bytes message({static_cast<const char*>(bytes.data()), bytes.size()});
  std::string payload(message.view().substr(5));
  control::ResolveSessionReply reply;
  (void)wire::Unmarshal(payload, reply);
  secret::wipe(payload);
  const secret::Bytes password = std::move(reply.WebServiceObject.Password);
  const secret::Bytes body =
      evaluation::replaceFirst(in.body, kPlaceholder, evaluation::queryEscape(password), 2);
  return body.size();
}

size_t plainExchange(const Input& in) {
  boost::beast::flat_buffer read;
  fill(read, in.message);
  const auto bytes = read.data();
  const std::string message(static_cast<const char*>(bytes.data()), bytes.size());
  const std::string payload = message.substr(5);
  PlainReply reply;
  (void)wire::Unmarshal(payload, reply);
  const std::string password = std::move(reply.WebServiceObject.Password);
  const std::string body = plainReplaceFirst(in.body, kPlaceholder, plainQueryEscape(password));
  return body.size();
}

template <class Exchange>
double nanosPerExchange(Exchange exchange, const Input& in, int n, size_t& sink) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) sink += exchange(in);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const Input in = makeInput();
  if (wipedExchange(in) != plainExchange(in)) {
    std::fprintf(stderr, "the two paths build different bodies\n");
    return 1;
  }
  std::vector<double> wiped, plain;
  size_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      wiped.push_back(nanosPerExchange(wipedExchange, in, n, sink));
      plain.push_back(nanosPerExchange(plainExchange, in, n, sink));
    } else {
      plain.push_back(nanosPerExchange(plainExchange, in, n, sink));
      wiped.push_back(nanosPerExchange(wipedExchange, in, n, sink));
    }
  }
  const double w = median(wiped), p = median(plain);
  std::printf("| path | ns per exchange |\n|---|---|\n");
  std::printf("| ordinary strings, freed unwiped | %.0f |\n", p);
  std::printf("| secret bytes, every buffer wiped | %.0f |\n", w);
  std::printf("| difference (the wiping) | %.0f |\n", w - p);
  std::printf("(%d rounds of %d exchanges, medians; checksum %zu)\n", rounds, n, sink % 10);
  return 0;
}
