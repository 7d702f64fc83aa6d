// The browser's cache: the records of one service type that other hosts announced, with their
// lifetimes, and the browse results derived from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mdns/packet.hpp"
#include "weftline_discovery/record.hpp"

namespace weftline_discovery::mdns {

using Time = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

struct CacheLimits {
  std::size_t max_instances = 1024;       // new names are ignored while the cache holds this many
  std::size_t max_records_per_name = 4;   // SRV or TXT records kept per instance
  std::size_t max_addrs_per_host = 16;    // address records kept per host name
  std::size_t max_pending_results = 2048; // results waiting for the browse task
  std::size_t max_txt_bytes = 512 * 1024; // TXT strings held in all; new ones are ignored beyond it
  Duration goodbye_delay = std::chrono::seconds(1);     // a TTL-0 record goes this much later
  Duration flush_age = std::chrono::seconds(1);         // cache flush spares records younger than this
  Duration address_wait = std::chrono::seconds(1);      // a new instance waits this long for addresses
};

// A browse result: a resolved service under its full name, or one that went away.
struct BrowseResult {
  bool removed = false;
  record::Resolved resolved;  // `instance` holds the full service name
};

// One cached record's lifetime and where it was learnt.
struct CacheEntry {
  Time received{};
  Time expires{};
  std::uint32_t ttl = 0;
  bool goodbye = false;
  int refresh_step = 0;  // maintenance queries already asked (0 to 4)
  Time next_refresh{};
  std::vector<int> ifaces;
};
struct CachedSrv : CacheEntry {
  Srv srv;
};
struct CachedTxt : CacheEntry {
  std::vector<std::string> strings;
};
struct CachedAddr : CacheEntry {
  boost::asio::ip::address addr;
};
struct CacheSnapshot {
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  std::vector<boost::asio::ip::address> addrs;
  bool operator==(const CacheSnapshot&) const = default;
};
class Cache {
 public:
  Cache(std::string service_type, CacheLimits limits, std::uint32_t seed = std::random_device{}());

  // Takes the records of one response received on interface `ifindex`.
  void add(const Message& response, int ifindex, Time now);
  // Drops what was learnt only on `ifindex` (the interface is gone).
  void forget_interface(int ifindex, Time now);
  // Expires records and settles results up to `now`.
  void tick(Time now);
  // The earliest time at which `tick` or `due_queries` has something to do.
  std::optional<Time> next_due() const { return next_due_; }
  // Questions whose records reach 80, 85, 90 or 95 % of their lifetime by `now` (each asked
  // once per step).
  std::vector<Question> due_queries(Time now);
  // The PTR records of the service type with more than half their lifetime left (known answers).
  std::vector<ResourceRecord> known_answers(Time now) const;

  // The oldest waiting result; at most one waits per instance.
  std::optional<BrowseResult> take_result();
  bool has_result() const { return !pending_order_.empty(); }

  std::size_t instance_count() const { return instances_.size(); }
  std::size_t host_count() const { return hosts_.size(); }
  std::size_t pending_count() const { return pending_.size(); }

 private:
  using Entry = CacheEntry;
  using SrvEntry = CachedSrv;
  using TxtEntry = CachedTxt;
  using AddrEntry = CachedAddr;
  using Snapshot = CacheSnapshot;
  struct Instance {
    std::string name;  // as first received
    std::optional<Entry> ptr;
    std::vector<SrvEntry> srv;
    std::vector<TxtEntry> txt;
    bool reported = false;  // a Resolved was queued and no Removed since
    bool delivered = false; // the browse task has taken a Resolved of it
    std::optional<Snapshot> last;
    std::optional<Time> address_deadline;
  };
  struct Host {
    std::vector<AddrEntry> addrs;
    std::set<std::string> users;  // instances whose SRV records point here (may hold stale ones)
  };

  void refresh_entry(Entry& e, std::uint32_t ttl, int ifindex, Time now);
  void init_entry(Entry& e, std::uint32_t ttl, int ifindex, Time now);
  void expire(Entry& e, Time now);
  template <class E, class Same>
  void add_unique(std::vector<E>& list, bool flush, std::uint32_t ttl, int ifindex, Time now, Same same, E fresh);
  void settle(const std::string& key, Time now);
  void settle_host(const std::string& host, Time now);
  void drop_unreferenced_hosts();
  void push_result(const std::string& key, BrowseResult r);
  void recompute_due();

  std::string service_type_;
  CacheLimits limits_;
  std::minstd_rand rng_;
  std::map<std::string, Instance> instances_;  // by lower-cased full name
  std::map<std::string, Host> hosts_;          // by lower-cased host name
  std::map<std::string, BrowseResult> pending_;
  std::deque<std::string> pending_order_;
  std::set<std::string> delivered_;  // instances whose last result taken was a Resolved
  // The earliest due time; lowered as records come in, recomputed by tick (may be early).
  std::optional<Time> next_due_;
  std::size_t txt_bytes_ = 0;  // may run high between ticks, never low
};

// When the browser asks for the service type: at once, then 1, 2, 4 ... seconds apart, up to
// an hour; started again when an interface appears.
class QuerySchedule {
 public:
  QuerySchedule(Duration first, Duration max) : first_(first), max_(max) {}
  void restart(Time now) {
    next_ = now;
    interval_ = first_;
  }
  std::optional<Time> next() const { return next_; }
  // True when a query is due at `now`; moves the schedule on.
  bool due(Time now) {
    if (!next_ || now < *next_) return false;
    next_ = now + interval_;
    interval_ = std::min(interval_ * 2, max_);
    return true;
  }

 private:
  Duration first_;
  Duration max_;
  Duration interval_{};
  std::optional<Time> next_;
};

}  // namespace weftline_discovery::mdns
