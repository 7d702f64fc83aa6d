// LAN discovery for the engine: the discovery service over the built-in mDNS responder or the
// host's backend, behind
// the small interface the engine (and its tests' fakes) use.
#include <utility>

#include "weftline_core/engine/seams/services.hpp"
#include "weftline_discovery/backend.hpp"

namespace weftline_core::engine::seams {

namespace asio = boost::asio;
namespace service = weftline_discovery::service;
namespace backend = weftline_discovery::backend;
namespace record = weftline_discovery::record;

namespace {

constexpr std::string_view kNoHostBackendText = "the host supplied no mDNS backend";

// Takes the pairs by value so that each peer and its secret can be moved out instead of copied;
// the order is kept.
std::vector<service::PeerSecret> to_peer_secrets(std::vector<db::dbq::DiscoveryPair> pairs) {
  std::vector<service::PeerSecret> out;
  out.reserve(pairs.size());
  for (auto& [peer, secret] : pairs) out.push_back(service::PeerSecret{std::move(peer), std::move(secret)});
  return out;
}

// A command sent after the service ended is dropped, as the interface promises.
class SystemDiscovery final : public Discovery {
 public:
  explicit SystemDiscovery(std::shared_ptr<service::Discovery> service) : service_(std::move(service)) {}

  asio::awaitable<void> set_peers(std::vector<db::dbq::DiscoveryPair> peers) override {
    // The converted list is a named local, so it lives in the coroutine frame until the awaited
    // call has finished.
    const auto secrets = to_peer_secrets(std::move(peers));
    (void)co_await service_->set_peers(secrets);
  }
  asio::awaitable<void> network_changed() override { (void)co_await service_->renew(); }
  asio::awaitable<void> set_own_secret(weftline_protocol::secret::Secret<32> secret) override {
    (void)co_await service_->set_own_secret(secret);
  }
  asio::awaitable<void> stop() override { (void)co_await service_->stop(); }

 private:
  std::shared_ptr<service::Discovery> service_;
};

// The common second half of both starters: given an mDNS backend and the receiver of its browse
// events, it starts the service and wraps it. A failure comes back as display text, since callers
// get a plain string as error.
std::expected<StartedDiscovery, std::string> start_over(const asio::any_io_executor& executor,
                                                        std::unique_ptr<backend::MdnsBackend> mdns,
                                                        weftline_async::Receiver<record::BrowseEvent> browse,
                                                        DiscoveryStart start) {
  // Only the peers are moved out of the start record here; the port, own secret and clock are
  // still read from it below.
  const auto peers = to_peer_secrets(std::move(start.peers));
  auto started = service::Discovery::start(executor, std::move(mdns), std::move(browse), start.port, start.own_secret,
                                           peers, service::Discovery::Options{{}, start.clock});
  if (!started) return std::unexpected(started.error().display());
  return StartedDiscovery{std::make_shared<SystemDiscovery>(std::move(started->first)), std::move(started->second)};
}

}  // namespace

std::expected<StartedDiscovery, std::string> start_system_discovery(const asio::any_io_executor& executor,
                                                                    DiscoveryStart start) {
  // The responder has to start first, because it yields both the backend and the browse receiver
  // that the service is built over. If it fails, no service is created.
  auto mdns =
      backend::SystemMdns::start(executor, backend::kBrowseBuffer,
                                 backend::SystemMdns::Options{start.clock, {}, {start.serves_v4, start.serves_v6}});
  if (!mdns) return std::unexpected(mdns.error().display());
  return start_over(executor, std::move(mdns->first), std::move(mdns->second), std::move(start));
}

std::expected<StartedDiscovery, std::string> start_host_discovery(const asio::any_io_executor& executor,
                                                                  DiscoveryStart start) {
  // The host part is taken out before the call below. That call also moves the whole start record,
  // and the order in which arguments are evaluated is unspecified, so reading the host from the
  // record there could find it already emptied.
  auto host = std::move(start.host);
  // An absent host and a host without a backend give the same error; there is no fall back to the
  // built-in responder.
  if (!host || !host->backend) return std::unexpected(std::string(kNoHostBackendText));
  return start_over(executor, std::move(host->backend), std::move(host->browse), std::move(start));
}

}  // namespace weftline_core::engine::seams
