/*
 * Wraps each control connection in a decorator that keeps its metrics record current. The factory
 * looks up the record, hooks the registration callback to mark it up, and gives the same record to
 * the decorator, which counts the attempt, forwards the run and marks the connection down
 * afterwards. Both hold plain references, so they rely on records never being removed or moved.
 */
#include "connection_metrics.hpp"

namespace icapd {
namespace {

class CountedConnection final : public supervisor::ClientConnection {
 public:
  CountedConnection(std::shared_ptr<supervisor::ClientConnection> inner, ConnectionMetrics::Instance& record)
      : inner_(std::move(inner)), record_(record) {}

  void Fail() override { inner_->Fail(); }
  std::optional<https::Cookie> GetSessionCookie() override { return inner_->GetSessionCookie(); }
  void SetSessionCookie(std::optional<https::Cookie> cookie) override { inner_->SetSessionCookie(std::move(cookie)); }

  boost::asio::awaitable<common::Result<void>> Run() override {
    record_.attempts.add();
    common::Result<void> ran = co_await inner_->Run();
    // Cleared after a failed run as well as a normal end; the registration callback may have set
    // it while the run was suspended.
    record_.up.set(0);
    if (!ran) record_.failures.add();
    co_return ran;
  }

 private:
  const std::shared_ptr<supervisor::ClientConnection> inner_;
  ConnectionMetrics::Instance& record_;
};

}  // namespace

ConnectionMetrics::Instance& ConnectionMetrics::instance(std::string_view service, std::string_view instance) {
  // The search and the insertion share one lock, so two callers cannot create the same record
  // twice. Instance "1" under two services gives two records.
  std::lock_guard lock(m_);
  for (Instance& record : instances_)
    if (record.service == service && record.instance == instance) return record;
  return instances_.emplace_back(std::string(service), std::string(instance));
}

CountedConnectionFactory::CountedConnectionFactory(std::string service, ConnectionMetrics& metrics,
                                                   clientConnFactory connections)
    : service_(std::move(service)), metrics_(metrics), connections_(std::move(connections)) {}

std::shared_ptr<supervisor::ClientConnection> CountedConnectionFactory::NewClientConnection(
    const std::string& serviceIdentifier, const std::optional<https::Cookie>& cookie) {
  ConnectionMetrics::Instance& record = metrics_.instance(service_, serviceIdentifier);
  // A registration marks the connection up; in register-only mode it still ends the process.
  ServiceStop stop = connections_.serviceStop();
  // Taken out before the slot is overwritten, so that the new callback can still call the
  // service's own one.
  std::function<void()> registered = std::move(stop.Registered);
  stop.Registered = [&record, registered = std::move(registered)] {
    record.up.set(1);
    if (registered) registered();
  };
  return std::make_shared<CountedConnection>(connections_.newConnection(serviceIdentifier, cookie, std::move(stop)),
                                             record);
}

}  // namespace icapd
