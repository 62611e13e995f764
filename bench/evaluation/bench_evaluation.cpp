// Cost of evaluating one request, from decision to the replacement body, with a control
// client that answers at once. Logging is kept at WARNING so the figures show the
// evaluation, not the writing of log lines.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "evaluation/evaluation.hpp"
#include "logging/logging.hpp"

namespace {

namespace asio = boost::asio;

constexpr const char* kSession = "c0ffee-42";
constexpr const char* kPlaceholder = "PH7q2xK9";
constexpr const char* kUri = "https://portal.example/login";

class InstantResolver : public control::SessionResolver {
 public:
  control::ServiceInstance serviceInstance() const override { return {"rdp-proxy", "1"}; }
  asio::awaitable<common::Result<secret::Bytes>> ResolveSession(std::string, std::string) override {
    // A form value can't carry a raw space or ampersand, nor XML text a raw ampersand, so this
    // password needs escaping in those formats.
    co_return secret::Bytes("s3cret pass&word");
  }
};

std::string padding(size_t bytes) { return std::string(bytes, 'x'); }

std::string formBody() {
  std::string body = "username=alice.example&password=" + std::string(kPlaceholder) + "&remember=1&token=";
  // The text before the padding is 58 bytes, so 142 x's bring the body to 200. It must never
  // exceed 200, because the unsigned subtraction would wrap.
  return body + padding(200 - body.size());
}

std::string jsonBody(const std::string& password) {
  std::string body = R"({"meta":{"client":"web","locale":"en"},"items":[)";
  for (int i = 0; body.size() < 3900; ++i) body += R"({"id":)" + std::to_string(i) + R"(,"name":"item"},)";
  // Each generated item ends in a comma, so a last item without one closes the array. The password
  // follows the items and so lies near the end of the body.
  return body + R"({"id":0}],"auth":{"user":"alice","password":")" + password + R"("}})";
}

std::string xmlBody() {
  std::string body = "<?xml version=\"1.0\"?><login><items>";
  while (body.size() < 16200) body += "<item id=\"1\"><name>entry</name></item>";
  return body + "</items><user>alice</user><password>" + kPlaceholder + "</password></login>";
}

struct Evaluation {
  Evaluation() {
    logging::SetLoggingLevel("WARNING");
    model::WebServiceObject portal;
    portal.RandomKey = kPlaceholder;
    portal.Address = "https://portal.example/";
    portal.LoginRequestPasswordProperty = "password";
    cache.SetCredentials(kSession, {portal});
    const auto resolver = std::make_shared<InstantResolver>();
    cache.setAnnouncer(kSession, {resolver, resolver->serviceInstance()});
    clients.addClient(resolver);
  }

  evaluation::Reply run(const std::map<std::string, std::string>& headers, const std::string& body) {
    evaluation::Reply result;
    asio::co_spawn(io, evaluation::evaluate({kUri, headers, body}, cache, clients),
                   [&](std::exception_ptr, evaluation::Reply r) { result = std::move(r); });
    // run() returns when no work is left, so the handler's reference to result is still valid. It
    // also leaves the context stopped: without restart() the next call would return at once, with
    // result still default-constructed.
    io.run();
    io.restart();
    return result;
  }

  control::CredCache cache;
  evaluation::ClientRegistry clients;
  asio::io_context io;
};

void evaluate(benchmark::State& state, const std::string& contentType, const std::string& body, bool replaced) {
  Evaluation bench;
  // The session id travels at the end of the User-Agent and has to match the key the credentials
  // were stored under.
  const std::map<std::string, std::string> headers = {
      {"Transfer-Encoding", ""}, {"Content-Type", contentType}, {"User-Agent", std::string("Mozilla/5.0 Session=") + kSession}};
  // One untimed run first checks that the case takes the path it is meant to measure: a reply with
  // a value if a replacement is expected, none otherwise.
  if (bench.run(headers, body).has_value() != replaced) {
    state.SkipWithError("unexpected evaluation outcome");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(bench.run(headers, body));
  // Throughput counts request body bytes, not the size of the reply.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_Form200B(benchmark::State& state) { evaluate(state, "application/x-www-form-urlencoded", formBody(), true); }
void BM_Json4KiB(benchmark::State& state) { evaluate(state, "application/json", jsonBody(kPlaceholder), true); }
void BM_Xml16KiB(benchmark::State& state) { evaluate(state, "application/xml", xmlBody(), true); }
void BM_Nope4KiBWithoutPlaceholder(benchmark::State& state) {
  // The password field holds something other than the placeholder, so there is nothing to replace
  // and an empty reply is expected.
  evaluate(state, "application/json", jsonBody("typed-by-user"), false);
}

BENCHMARK(BM_Form200B);
BENCHMARK(BM_Json4KiB);
BENCHMARK(BM_Xml16KiB);
BENCHMARK(BM_Nope4KiBWithoutPlaceholder);

}  // namespace

BENCHMARK_MAIN();
