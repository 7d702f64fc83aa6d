// The mDNS responder and browser: one IPv4 and one IPv6 socket on port 5353, the interfaces
// served and their group memberships, the services registered here (announced, answered,
// withdrawn) and the cache of one browsed service type. Its state sits behind one mutex that
// is never held across a wait; sending never waits (a datagram that cannot leave at once is
// dropped, as UDP may drop it anyway). Every wait runs on the injectable clock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mdns/cache.hpp"
#include "mdns/interfaces.hpp"
#include "mdns/packet.hpp"
#include "mdns/sockets.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/notify.hpp"
#include "weftline_async/task.hpp"

namespace weftline_discovery::mdns {

struct Limits {
  std::uint16_t port = kMdnsPort;
  Duration announce_interval = std::chrono::seconds(1);  // announcements go out twice, this far apart
  int announce_count = 2;
  Duration answer_delay_min = std::chrono::milliseconds(20);  // answers with shared records wait
  Duration answer_delay_max = std::chrono::milliseconds(120);
  Duration record_interval = std::chrono::seconds(1);  // a record is multicast at most this often per interface
  Duration conflict_interval = std::chrono::seconds(1);  // re-announcing against another host's data
  Duration interface_settle = std::chrono::milliseconds(200);
  Duration first_query_interval = std::chrono::seconds(1);
  Duration max_query_interval = std::chrono::hours(1);
  std::size_t max_datagram = 9000;
  std::uint32_t legacy_ttl = 10;
  std::size_t max_known_answers = 64;
  CacheLimits cache;
};

// A service registered with the responder.
struct ServiceDesc {
  std::string service_type;  // "_x._udp.local."
  std::string instance;      // one label
  std::string host;          // "<name>.local."
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  std::uint32_t host_ttl = 120;
  std::uint32_t service_ttl = 4500;
  // The address families the port is served on: addresses of another family are never given.
  bool v4 = true;
  bool v6 = true;

  std::string full_name() const;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Opens the sockets, joins the group on every served interface and starts the tasks; fails
  // with a text when neither family can be used.
  static std::expected<std::shared_ptr<Engine>, std::string> create(boost::asio::any_io_executor ex,
                                                                    std::shared_ptr<weftline_async::Clock> clock,
                                                                    Limits limits);
  ~Engine();

  // Starts browsing one service type: queries go out at once and then on their schedule.
  std::expected<void, std::string> browse(std::string service_type);
  // Registers a service, or replaces the one registered under the same full name, and
  // announces it; does not wait for the network.
  std::expected<void, std::string> register_service(ServiceDesc desc);
  // Unregisters a full name and sends its goodbyes at once.
  std::expected<void, std::string> unregister(std::string_view full_name);
  // Stops the tasks; the result stream ends. Idempotent.
  void shutdown();

  // The next browse result; nothing once the engine has shut down.
  boost::asio::awaitable<std::optional<BrowseResult>> next_result();

  // Handles one datagram as if it had arrived (the fuzz target and tests drive this).
  void handle_datagram(Family family, std::span<const std::uint8_t> bytes, const boost::asio::ip::address& source,
                       std::uint16_t source_port, int ifindex);

 private:
  enum class Kind : std::uint8_t { Ptr, Srv, Txt, Addr };
  struct Announce {
    std::string service;  // lower-cased full name
    int ifindex = 0;      // 0: every interface
    bool txt_only = false;
    Time due{};
    int left = 0;
  };
  struct PendingAnswer {
    Time due{};
    std::vector<std::pair<std::string, Kind>> items;
  };

  Engine(boost::asio::any_io_executor ex, std::shared_ptr<weftline_async::Clock> clock, Limits limits);

  boost::asio::awaitable<void> receive_loop(Family family);
  boost::asio::awaitable<void> netlink_loop();
  boost::asio::awaitable<void> schedule_loop();

  // Everything below runs with mu_ held.
  void apply_interfaces(Time now);
  void on_query(const Message& m, const Interface& iface, Family family, const boost::asio::ip::address& source,
                std::uint16_t source_port, Time now);
  void on_response(const Message& m, const Interface& iface, const boost::asio::ip::address& source, Time now);
  std::vector<ResourceRecord> records_of(const ServiceDesc& s, Kind kind, const Interface& iface, bool v4_addrs,
                                         bool v6_addrs) const;
  std::vector<ResourceRecord> full_set(const ServiceDesc& s, const Interface& iface) const;
  void send_message(const Interface& iface, std::optional<Family> only, Message m);
  void send_answer(const Interface& iface, Family family, const std::vector<std::pair<std::string, Kind>>& items,
                   Time now);
  void announce(const Announce& a, Time now);
  void goodbye(const ServiceDesc& s, const Interface& iface, std::optional<Kind> only_kind,
               const std::vector<IfAddr>& addrs);
  void run_due(Time now);
  std::optional<Time> next_due() const;
  void schedule_announce(const std::string& key, int ifindex, bool txt_only, Time now);
  int fd_of(Family f) const { return f == Family::V4 ? fd4_ : fd6_; }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<weftline_async::Clock> clock_;
  Limits limits_;
  int fd4_ = -1;
  int fd6_ = -1;
  std::optional<boost::asio::posix::stream_descriptor> desc4_;
  std::optional<boost::asio::posix::stream_descriptor> desc6_;
  std::optional<boost::asio::posix::stream_descriptor> netlink_;
  weftline_async::Notify wake_;
  weftline_async::Notify results_;
  std::vector<weftline_async::TaskHandle<void>> tasks_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<int, Interface> ifaces_;
  std::map<std::pair<int, Family>, bool> joined_;
  std::optional<Time> settle_at_;
  std::optional<Time> armed_;  // when the scheduler will wake next (empty: when woken)
  std::map<std::string, ServiceDesc> services_;  // by lower-cased full name
  std::vector<Announce> announces_;
  std::map<std::pair<int, Family>, PendingAnswer> answers_;
  std::map<std::tuple<int, Family, std::string, Kind>, Time> last_sent_;
  std::map<std::string, Time> last_conflict_;
  std::optional<Cache> cache_;
  std::string browsed_;
  QuerySchedule queries_;
  std::minstd_rand rng_;
  std::vector<std::uint8_t> rx_buffer_;
};

}  // namespace weftline_discovery::mdns
