// The mDNS backend: the interface the discovery service publishes through, and the built-in
// backend over this library's own responder and browser.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_discovery/error.hpp"
#include "weftline_discovery/record.hpp"

namespace weftline_discovery::mdns {
class Engine;
struct Limits;
}  // namespace weftline_discovery::mdns

namespace weftline_discovery::backend {

using error::DiscoveryError;
using record::BrowseEvent;
using record::LocalRecord;

class MdnsBackend {
 public:
  virtual ~MdnsBackend() = default;
  virtual std::expected<void, DiscoveryError> publish(const LocalRecord& record) = 0;
  virtual std::expected<void, DiscoveryError> withdraw() = 0;
};

// The address families a published port is served on: the responder gives no address of
// another family, so nobody is sent where nothing listens.
struct ServedFamilies {
  bool v4 = true;
  bool v6 = true;
};

// The browse-event queue's size the engine asks for.
inline constexpr std::size_t kBrowseBuffer = 64;

class SystemMdns final : public MdnsBackend {
 public:
  struct Options {
    // The run-time clock every responder and browser wait goes through; the system's when
    // empty.
    std::shared_ptr<weftline_async::Clock> clock;
    // Timings and bounds of the responder; its defaults when empty.
    std::shared_ptr<const mdns::Limits> limits;
    // The address families the published port is served on.
    ServedFamilies served;
  };

  using Started = std::pair<std::unique_ptr<SystemMdns>, weftline_async::Receiver<BrowseEvent>>;

  // Creates the responder on UDP port 5353 and browses the service type; its tasks and the
  // browse task run on `executor` (the run time's). `buffer` (at least 1) is the browse-event
  // queue's size.
  static std::expected<Started, DiscoveryError> start(const boost::asio::any_io_executor& executor,
                                                      std::size_t buffer, Options options = {});

  // Withdraws the announcement and shuts the responder down, waiting for neither.
  ~SystemMdns() override;
  SystemMdns(const SystemMdns&) = delete;
  SystemMdns& operator=(const SystemMdns&) = delete;

  std::expected<void, DiscoveryError> publish(const LocalRecord& record) override;
  std::expected<void, DiscoveryError> withdraw() override;

  // The full service name registered now, if any.
  const std::optional<std::string>& registered_name() const { return registered_; }

 private:
  SystemMdns(std::shared_ptr<mdns::Engine> engine, ServedFamilies served)
      : engine_(std::move(engine)), served_(served) {}
  std::shared_ptr<mdns::Engine> engine_;
  ServedFamilies served_;
  std::optional<std::string> registered_;
};

}  // namespace weftline_discovery::backend
