/*
 * Answers and announces registered services over multicast DNS and, once asked to browse, feeds
 * other hosts' responses to a cache that yields browse results. Receive loops pass datagrams on to
 * be filtered and handled as queries or responses; a netlink loop notes interface changes; a
 * schedule loop does the timed work. They share the service, interface, announcement and
 * pending-answer tables under one mutex, which is released before a coroutine suspends. Whoever
 * creates earlier work signals the schedule loop, which otherwise sleeps until the earliest due
 * time. Browse results leave through a separate notification that the reading task awaits.
 */
#include "mdns/engine.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "weftline_async/select.hpp"

namespace weftline_discovery::mdns {

namespace asio = boost::asio;

namespace {

// Used for announcements, goodbyes, multicast answers and direct replies to one-shot resolvers
// alike.
constexpr std::uint16_t kResponseFlags = kFlagResponse | kFlagAuthoritative;

// A question of type ANY matches whatever type the caller tests, so one such question can ask for
// several kinds of record.
bool type_matches(std::uint16_t asked, std::uint16_t type) { return asked == type || asked == kTypeAny; }

}  // namespace

// Instance "Desk" with type "_x._tcp.local" gives "Desk._x._tcp.local". The spelling is kept as
// registered; lookups go through lower_name or names_equal instead.
std::string ServiceDesc::full_name() const { return instance + "." + service_type; }

// Opens nothing and starts no task; create does both. The query schedule has no next time until
// browse restarts it, so no browse question goes out before then.
Engine::Engine(asio::any_io_executor ex, std::shared_ptr<weftline_async::Clock> clock, Limits limits)
    : ex_(std::move(ex)),
      clock_(std::move(clock)),
      limits_(limits),
      queries_(limits.first_query_interval, limits.max_query_interval),
      rng_(std::random_device{}()),
      rx_buffer_(limits.max_datagram + 1) {}

Engine::~Engine() {
  // The descriptors close the sockets; a socket that never got one is closed here.
  if (!desc4_ && fd4_ >= 0) ::close(fd4_);
  if (!desc6_ && fd6_ >= 0) ::close(fd6_);
}

// One working address family is enough: creation fails only when neither socket opens, and the
// error then joins both messages. The loops start last, once the sockets and interface table are
// in place.
std::expected<std::shared_ptr<Engine>, std::string> Engine::create(asio::any_io_executor ex,
                                                                   std::shared_ptr<weftline_async::Clock> clock,
                                                                   Limits limits) {
  std::shared_ptr<Engine> e(new Engine(ex, std::move(clock), limits));
  auto s4 = open_mdns_socket(Family::V4, limits.port);
  auto s6 = open_mdns_socket(Family::V6, limits.port);
  if (!s4 && !s6) return std::unexpected(s4.error() + "; " + s6.error());
  if (s4) {
    // Stored before the descriptor is built, so that if building it throws, the destructor still
    // finds the socket and closes it.
    e->fd4_ = *s4;
    e->desc4_.emplace(ex, *s4);
  }
  if (s6) {
    e->fd6_ = *s6;
    e->desc6_.emplace(ex, *s6);
  }
  // Without change notices the interfaces stay as found at start; discovery still works there.
  if (auto nl = open_netlink()) e->netlink_.emplace(ex, *nl);
  {
    // The interfaces are read before the receive loops start, because handle_datagram drops
    // packets from an interface index that is not in the table.
    std::lock_guard lock(e->mu_);
    e->apply_interfaces(e->clock_->now());
  }
  if (e->desc4_) e->tasks_.push_back(weftline_async::spawn(ex, e->receive_loop(Family::V4)));
  if (e->desc6_) e->tasks_.push_back(weftline_async::spawn(ex, e->receive_loop(Family::V6)));
  if (e->netlink_) e->tasks_.push_back(weftline_async::spawn(ex, e->netlink_loop()));
  e->tasks_.push_back(weftline_async::spawn(ex, e->schedule_loop()));
  return e;
}

// Ends the loops and makes next_result return nothing. A second call has no effect. No goodbyes
// are sent here; unregister is what withdraws a service from the network.
void Engine::shutdown() {
  std::vector<weftline_async::TaskHandle<void>> tasks;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The handles are moved out so that the aborts run without the mutex, which the loops take as
    // well.
    tasks = std::move(tasks_);
  }
  for (auto& t : tasks) t.abort();
  results_.notify_one();
}

// Allows one service type per engine: a second call fails even for the same type. The first
// question is due at once, but it is the schedule loop that sends it, hence the wake-up.
std::expected<void, std::string> Engine::browse(std::string service_type) {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(std::string("responder has shut down"));
  if (cache_) return std::unexpected(std::string("already browsing"));
  browsed_ = lower_name(service_type);
  cache_.emplace(browsed_, limits_.cache, static_cast<std::uint32_t>(rng_()));
  queries_.restart(clock_->now());
  wake_.notify_one();
  return {};
}

// Adds a service or replaces the one with the same name, ignoring case. Checks come before the
// lock and before any change, so a refused description leaves the old one in force. The first
// announcement is sent before this returns.
std::expected<void, std::string> Engine::register_service(ServiceDesc desc) {
  if (desc.instance.empty() || desc.instance.size() > kMaxLabel) return std::unexpected(std::string("bad instance name"));
  for (const auto& t : desc.txt) {
    // Each TXT string is sent behind a single length byte, so 255 bytes is the most it can carry.
    if (t.size() > 255) return std::unexpected(fmt::format("TXT entry of {} bytes is over 255", t.size()));
  }
  if (desc.port == 0) return std::unexpected(std::string("port 0"));
  // A throwaway message holding the service and host names: if build cannot encode it, the names
  // are refused here. Otherwise the failure would surface only in send_message, which drops such a
  // message silently.
  Message names{0, 0, {{desc.full_name(), kTypeSrv, kClassIn, false}, {desc.host, kTypeA, kClassIn, false}}, {}, {}, {}};
  if (!build(names)) return std::unexpected(std::string("bad service name"));
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(std::string("responder has shut down"));
  const std::string key = lower_name(desc.full_name());
  const Time now = clock_->now();
  auto it = services_.find(key);
  bool txt_only = false;
  if (it != services_.end()) {
    const ServiceDesc& old = it->second;
    // When only the TXT strings differ, the other records still hold and just the TXT record is
    // announced. A description equal in these fields and in its TXT strings returns early and
    // sends nothing.
    if (old.port == desc.port && names_equal(old.host, desc.host) && old.host_ttl == desc.host_ttl &&
        old.service_ttl == desc.service_ttl && old.v4 == desc.v4 && old.v6 == desc.v6) {
      if (old.txt == desc.txt) return {};
      txt_only = true;
    }
    it->second = std::move(desc);
  } else {
    services_.emplace(key, std::move(desc));
  }
  // Rounds still queued for the former description are dropped; the new entry, with interface 0,
  // covers all interfaces.
  std::erase_if(announces_, [&](const Announce& a) { return a.service == key; });
  schedule_announce(key, 0, txt_only, now);
  // The new entry is due now, so its first round goes out in this call. The wake-up below lets the
  // schedule loop plan for the rounds that remain.
  run_due(now);
  wake_.notify_one();
  return {};
}

// Withdraws the service on each interface, then removes what still refers to it. The goodbyes come
// first because they are built from the stored description.
std::expected<void, std::string> Engine::unregister(std::string_view full_name) {
  std::lock_guard lock(mu_);
  const std::string key = lower_name(full_name);
  auto it = services_.find(key);
  if (it == services_.end()) return std::unexpected(fmt::format("{} is not registered", full_name));
  for (const auto& [index, iface] : ifaces_) goodbye(it->second, iface, std::nullopt, {});
  services_.erase(it);
  std::erase_if(announces_, [&](const Announce& a) { return a.service == key; });
  for (auto& [where, pending] : answers_) {
    // The delayed answer itself may stay behind with an empty list; send_answer then finds nothing
    // to say and sends nothing.
    std::erase_if(pending.items, [&](const auto& item) { return item.first == key; });
  }
  // Without this, a service registered again under the same name could have its answers held back
  // because of the old one's sending times.
  std::erase_if(last_sent_, [&](const auto& kv) { return std::get<2>(kv.first) == key; });
  last_conflict_.erase(key);
  return {};
}

// Waits in a loop because a notification only hints at a result: the cache is looked at again
// under the lock each time. After shutdown it returns nothing, even if results are still waiting
// in the cache.
asio::awaitable<std::optional<BrowseResult>> Engine::next_result() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return std::nullopt;
      if (cache_) {
        if (auto r = cache_->take_result()) co_return r;
      }
    }
    co_await results_.notified();
  }
}

asio::awaitable<void> Engine::receive_loop(Family family) {
  // The coroutine owns a share of the engine, so the sockets and tables outlive its suspensions.
  // The engine therefore cannot be destroyed until its loops have ended, which shutdown brings
  // about.
  auto self = shared_from_this();
  auto& desc = family == Family::V4 ? *desc4_ : *desc6_;
  const int fd = fd_of(family);
  // One byte larger than the limit, so an oversized datagram shows up as too long instead of
  // looking like one that just fits.
  std::vector<std::uint8_t> buffer(limits_.max_datagram + 1);
  for (;;) {
    boost::system::error_code ec;
    co_await desc.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Drained in batches; between them the other tasks get their turn, so a flood on one
    // socket cannot starve them. Readiness is waited for again only once the socket is empty.
    for (bool more = true; more;) {
      more = false;
      for (int i = 0; i < 64; ++i) {
        auto d = receive(fd, buffer);
        if (!d) break;
        // True only after the 64th datagram of a batch. With 10 waiting, the eleventh receive ends
        // the batch and the loop goes back to waiting; with 100, it yields after 64 and then reads
        // the other 36.
        more = i == 63;
        if (d->truncated || d->size > limits_.max_datagram) continue;
        handle_datagram(family, std::span<const std::uint8_t>(buffer.data(), d->size), d->source, d->source_port,
                        d->ifindex);
      }
      if (more) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

// The notices are drained but not decoded: any of them just leads to a full re-read of the
// interfaces, so none of their details can be missed.
asio::awaitable<void> Engine::netlink_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buffer(16384);
  for (;;) {
    boost::system::error_code ec;
    co_await netlink_->async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    bool changed = false;
    for (;;) {
      const ssize_t n = ::recv(netlink_->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      // An overrun (ENOBUFS) lost notices; reading the interfaces again covers them.
      if (n < 0 && errno != ENOBUFS) break;
      changed = true;
      if (n == 0) break;
    }
    if (changed) {
      std::lock_guard lock(mu_);
      // Set only if no re-read is planned yet. A burst of notices thus causes one re-read, a fixed
      // time after the first, and a steady stream cannot keep pushing it back.
      if (!settle_at_) settle_at_ = clock_->now() + limits_.interface_settle;
      wake_.notify_one();
    }
  }
}

// The single sleeper for timed work. It runs what is due, works out the next time and sleeps until
// then or until a wake-up. Code that adds work due sooner must notify it, or that work waits for
// the old deadline.
asio::awaitable<void> Engine::schedule_loop() {
  auto self = shared_from_this();
  for (;;) {
    std::optional<Time> due;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      run_due(clock_->now());
      due = next_due();
      // Remembered so that on_response can tell whether the cache's new due time is earlier than
      // this planned wake-up.
      armed_ = due;
    }
    if (due) {
      co_await weftline_async::select(weftline_async::on_notify(wake_), weftline_async::on_deadline(*clock_, *due));
    } else {
      co_await wake_.notified();
    }
  }
}

// Must cover whatever run_due acts on, since a time left out here would not wake the loop. Nothing
// is returned when no work is planned. The caller holds the mutex.
std::optional<Time> Engine::next_due() const {
  std::optional<Time> due;
  auto take = [&](std::optional<Time> t) {
    if (t && (!due || *t < *due)) due = t;
  };
  take(settle_at_);
  for (const auto& a : announces_) take(a.due);
  for (const auto& [where, p] : answers_) take(p.due);
  if (cache_) {
    take(cache_->next_due());
    take(queries_.next());
  }
  return due;
}

// Does the work that is due at `now`; the caller holds the mutex. Interfaces come first, so that
// announcements they schedule go out in the same pass and on the new interface table.
void Engine::run_due(Time now) {
  if (settle_at_ && *settle_at_ <= now) {
    settle_at_.reset();
    apply_interfaces(now);
  }
  // Announcements that are due, each once, then again after the interval while some are left.
  for (auto& a : announces_) {
    if (a.due > now) continue;
    announce(a, now);
    // With a count of 2 and an interval of one second, rounds go out at 0 s and 1 s; the second
    // brings the count to 0 and the entry is erased below.
    --a.left;
    a.due = now + limits_.announce_interval;
  }
  std::erase_if(announces_, [](const Announce& a) { return a.left <= 0; });
  for (auto it = answers_.begin(); it != answers_.end();) {
    if (it->second.due > now) {
      ++it;
      continue;
    }
    auto iface = ifaces_.find(it->first.first);
    // The interface is looked up by index when the answer is sent, since the answer was queued
    // earlier and only names it.
    if (iface != ifaces_.end()) send_answer(iface->second, it->first.second, it->second.items, now);
    it = answers_.erase(it);
  }
  if (!cache_) return;
  std::vector<Question> questions;
  if (auto due = cache_->next_due(); due && *due <= now) {
    // Expiry runs before the refresh questions are gathered, so the questions reflect the cache as
    // it stands now.
    cache_->tick(now);
    questions = cache_->due_queries(now);
  }
  std::vector<ResourceRecord> known;
  if (queries_.due(now)) {
    const Question browse{browsed_, kTypePtr, kClassIn, false};
    // The periodic question may already be among the refresh questions; it is then sent once, not
    // twice.
    if (std::find(questions.begin(), questions.end(), browse) == questions.end()) questions.push_back(browse);
  }
  if (!questions.empty()) {
    known = cache_->known_answers(now);
    // Bounds the message size; the answers cut off are merely not claimed as known, so responders
    // may send them again.
    if (known.size() > limits_.max_known_answers) known.resize(limits_.max_known_answers);
    Message q{0, 0, std::move(questions), std::move(known), {}, {}};
    for (const auto& [index, iface] : ifaces_) send_message(iface, std::nullopt, q);
  }
  if (cache_->has_result()) results_.notify_one();
}

// Interface 0 stands for all interfaces. The entry is due immediately, and run_due repeats it
// until its count is used up.
void Engine::schedule_announce(const std::string& key, int ifindex, bool txt_only, Time now) {
  announces_.push_back({key, ifindex, txt_only, now, limits_.announce_count});
}

void Engine::announce(const Announce& a, Time now) {
  auto s = services_.find(a.service);
  if (s == services_.end()) return;
  for (const auto& [index, iface] : ifaces_) {
    if (a.ifindex != 0 && a.ifindex != index) continue;
    std::vector<ResourceRecord> rrs;
    if (a.txt_only) {
      rrs = records_of(s->second, Kind::Txt, iface, true, true);
    } else {
      rrs = full_set(s->second, iface);
    }
    for (Family f : {Family::V4, Family::V6}) {
      for (Kind k : {Kind::Ptr, Kind::Srv, Kind::Txt, Kind::Addr}) {
        // Recorded for both families, as the message goes out on both. A query arriving within the
        // record interval is then not answered again by multicast with what was just announced.
        if (!a.txt_only || k == Kind::Txt) last_sent_[{index, f, a.service, k}] = now;
      }
    }
    send_message(iface, std::nullopt, Message{0, kResponseFlags, {}, std::move(rrs), {}, {}});
  }
}

// Builds the records of one kind from the current description. The result can be empty for
// addresses, when a family is switched off or the interface has none, so callers must cope with
// that.
std::vector<ResourceRecord> Engine::records_of(const ServiceDesc& s, Kind kind, const Interface& iface, bool v4_addrs,
                                               bool v6_addrs) const {
  std::vector<ResourceRecord> out;
  const std::string full = s.full_name();
  switch (kind) {
    case Kind::Ptr:
      // The cache-flush bit stays off because other hosts hold PTR records under the same type
      // name; setting it would make listeners drop theirs. The other kinds belong to this host
      // alone and set it.
      out.push_back({s.service_type, kTypePtr, kClassIn, false, s.service_ttl, Ptr{full}});
      break;
    case Kind::Srv:
      out.push_back({full, kTypeSrv, kClassIn, true, s.host_ttl, Srv{0, 0, s.port, s.host}});
      break;
    case Kind::Txt:
      out.push_back({full, kTypeTxt, kClassIn, true, s.service_ttl, Txt{s.txt}});
      break;
    case Kind::Addr:
      // Only this interface's addresses: a host on this link may not reach the others.
      if (v4_addrs && s.v4) {
        for (const auto& a : iface.v4) out.push_back({s.host, kTypeA, kClassIn, true, s.host_ttl, a.addr});
      }
      if (v6_addrs && s.v6) {
        for (const auto& a : iface.v6) out.push_back({s.host, kTypeAaaa, kClassIn, true, s.host_ttl, a.addr});
      }
      break;
  }
  return out;
}

std::vector<ResourceRecord> Engine::full_set(const ServiceDesc& s, const Interface& iface) const {
  std::vector<ResourceRecord> out;
  for (Kind k : {Kind::Ptr, Kind::Srv, Kind::Txt, Kind::Addr}) {
    auto part = records_of(s, k, iface, true, true);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

// Multicasts one message on an interface, on both families unless one is named. It is best effort:
// a message that cannot be encoded is dropped, and send errors are ignored.
void Engine::send_message(const Interface& iface, std::optional<Family> only, Message m) {
  auto bytes = build(m);
  if (!bytes) return;
  if ((!only || *only == Family::V4) && fd4_ >= 0 && iface.serves_v4()) {
    (void)send_datagram(fd4_, Family::V4, *bytes, kGroupV4, limits_.port, iface.index);
  }
  if ((!only || *only == Family::V6) && fd6_ >= 0 && iface.serves_v6()) {
    (void)send_datagram(fd6_, Family::V6, *bytes, kGroupV6, limits_.port, iface.index);
  }
}

// Sends records with a lifetime of 0 so that listeners drop them. With the address kind it
// withdraws just the given addresses, which the interface no longer has; otherwise it withdraws
// the full set and ignores the list.
void Engine::goodbye(const ServiceDesc& s, const Interface& iface, std::optional<Kind> only_kind,
                     const std::vector<IfAddr>& addrs) {
  std::vector<ResourceRecord> rrs;
  if (only_kind == Kind::Addr) {
    for (const auto& a : addrs) {
      if (a.addr.is_v4() ? !s.v4 : !s.v6) continue;  // never announced
      rrs.push_back({s.host, a.addr.is_v4() ? kTypeA : kTypeAaaa, kClassIn, true, 0, a.addr});
    }
  } else {
    rrs = full_set(s, iface);
  }
  for (auto& rr : rrs) rr.ttl = 0;
  if (rrs.empty()) return;
  send_message(iface, std::nullopt, Message{0, kResponseFlags, {}, std::move(rrs), {}, {}});
}

// Compares a fresh reading with the current table, adjusts group memberships and then replaces the
// table. The old table must stay until the end, as the address comparison needs it. The caller
// holds the mutex.
void Engine::apply_interfaces(Time now) {
  std::map<int, Interface> fresh = read_interfaces();
  // Interfaces gone: the kernel dropped their memberships; forget what was learnt only there.
  for (auto it = ifaces_.begin(); it != ifaces_.end();) {
    if (fresh.contains(it->first)) {
      ++it;
      continue;
    }
    const int index = it->first;
    for (Family f : {Family::V4, Family::V6}) {
      if (joined_.erase({index, f}) && fd_of(f) >= 0) leave_group(fd_of(f), f, index);
    }
    if (cache_) cache_->forget_interface(index, now);
    answers_.erase({index, Family::V4});
    answers_.erase({index, Family::V6});
    std::erase_if(last_sent_, [&](const auto& kv) { return std::get<0>(kv.first) == index; });
    std::erase_if(announces_, [&](const Announce& a) { return a.ifindex == index; });
    it = ifaces_.erase(it);
  }
  bool new_interface = false;
  for (auto& [index, iface] : fresh) {
    for (Family f : {Family::V4, Family::V6}) {
      const bool want = (f == Family::V4 ? iface.serves_v4() : iface.serves_v6()) && fd_of(f) >= 0;
      const bool have = joined_.contains({index, f});
      if (want && !have) {
        // A membership is recorded only if the join succeeded, so a failed one is tried again the
        // next time the interfaces are applied.
        if (join_group(fd_of(f), f, index)) joined_[{index, f}] = true;
      } else if (!want && have) {
        leave_group(fd_of(f), f, index);
        joined_.erase({index, f});
      }
    }
    auto old = ifaces_.find(index);
    if (old == ifaces_.end()) {
      new_interface = true;
      // This interface alone gets the announcements; listeners elsewhere already had theirs.
      for (const auto& [key, s] : services_) schedule_announce(key, index, false, now);
      continue;
    }
    std::vector<IfAddr> removed;
    bool added = false;
    for (const auto* list : {&old->second.v4, &old->second.v6}) {
      for (const auto& a : *list) {
        if (!iface.owns(a.addr)) removed.push_back(a);
      }
    }
    for (const auto* list : {&iface.v4, &iface.v6}) {
      for (const auto& a : *list) {
        if (!old->second.owns(a.addr)) added = true;
      }
    }
    for (const auto& [key, s] : services_) {
      if (!removed.empty()) goodbye(s, iface, Kind::Addr, removed);
      if (added) schedule_announce(key, index, false, now);
    }
  }
  const bool first = ifaces_.empty() && !fresh.empty();
  ifaces_ = std::move(fresh);
  // A new link may have hosts that never heard the question, so asking starts over at the shortest
  // interval.
  if (cache_ && (new_interface || first)) queries_.restart(now);
}

// Filters before anything is acted on: the interface must be known and serve the family, the
// sender must be on its link, and the message must parse with zero opcode and response code. The
// lock stays held throughout, which keeps the interface reference valid.
void Engine::handle_datagram(Family family, std::span<const std::uint8_t> bytes, const asio::ip::address& source,
                             std::uint16_t source_port, int ifindex) {
  if (bytes.size() > limits_.max_datagram) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto it = ifaces_.find(ifindex);
  if (it == ifaces_.end()) return;
  const Interface& iface = it->second;
  if (!(family == Family::V4 ? iface.serves_v4() : iface.serves_v6())) return;
  if (!iface.on_link(source)) return;
  auto m = parse(bytes);
  if (!m) return;
  if ((m->flags & (kOpcodeMask | kRcodeMask)) != 0) return;
  const Time now = clock_->now();
  if (m->is_response()) {
    // Responses count only from the mDNS port. Queries may come from other ports, which on_query
    // treats as one-shot resolvers.
    if (source_port != limits_.port) return;
    on_response(*m, iface, source, now);
  } else {
    on_query(*m, iface, family, source, source_port, now);
  }
}

void Engine::on_response(const Message& m, const Interface& iface, const asio::ip::address& source, Time now) {
  // Another host claiming one of our names with other data (or saying goodbye for it): announce
  // ours again, at most once a second. Our own packets come back through the loop and match.
  if (!iface.owns(source)) {
    for (const auto& [key, s] : services_) {
      bool conflict = false;
      const std::string full = s.full_name();
      for (const auto* section : {&m.answers, &m.additionals}) {
        for (const auto& rr : *section) {
          if (rr.klass != kClassIn) continue;
          if (rr.type == kTypeSrv && names_equal(rr.name, full)) {
            const auto& srv = std::get<Srv>(rr.data);
            conflict |= rr.ttl == 0 || srv.port != s.port || !names_equal(srv.target, s.host);
          } else if (rr.type == kTypeTxt && names_equal(rr.name, full)) {
            conflict |= rr.ttl == 0 || std::get<Txt>(rr.data).strings != s.txt;
          } else if ((rr.type == kTypeA || rr.type == kTypeAaaa) && names_equal(rr.name, s.host)) {
            // An address for our host name that this interface does not own counts as a conflict,
            // even if another of our interfaces has it.
            conflict |= rr.ttl == 0 || !iface.owns(std::get<asio::ip::address>(rr.data));
          }
        }
      }
      if (!conflict) continue;
      auto last = last_conflict_.find(key);
      // The time is kept per service, not per interface, so an announcement made on one link also
      // holds back the next on another.
      if (last != last_conflict_.end() && now - last->second < limits_.conflict_interval) continue;
      last_conflict_[key] = now;
      // Sent directly as a single round on the link where the conflict was seen, without passing
      // through the queue.
      announce(Announce{key, iface.index, false, now, 1}, now);
    }
  }
  if (!cache_) return;
  cache_->add(m, iface.index, now);
  if (cache_->has_result()) results_.notify_one();
  // The scheduler is woken only when the cache now wants it sooner than it planned to wake.
  if (auto due = cache_->next_due(); due && (!armed_ || *due < *armed_)) wake_.notify_one();
}

// Collects the wanted records, drops those the asker already knows, then picks one of three ways:
// a direct reply to a one-shot resolver, an immediate multicast, or a delayed one if a PTR record
// is involved.
void Engine::on_query(const Message& m, const Interface& iface, Family family, const asio::ip::address& source,
                      std::uint16_t source_port, Time now) {
  if (services_.empty()) return;
  const bool legacy = source_port != limits_.port;
  std::vector<std::pair<std::string, Kind>> wanted;
  auto want = [&](const std::string& key, Kind k) {
    if (std::find(wanted.begin(), wanted.end(), std::pair{key, k}) == wanted.end()) wanted.emplace_back(key, k);
  };
  for (const auto& q : m.questions) {
    // In DNS the class ANY has the same number as the type ANY, so the one constant serves for
    // both.
    if (q.klass != kClassIn && q.klass != kTypeAny) continue;
    for (const auto& [key, s] : services_) {
      const std::string full = s.full_name();
      if (type_matches(q.type, kTypePtr) && names_equal(q.name, s.service_type)) want(key, Kind::Ptr);
      if (type_matches(q.type, kTypeSrv) && names_equal(q.name, full)) want(key, Kind::Srv);
      if (type_matches(q.type, kTypeTxt) && names_equal(q.name, full)) want(key, Kind::Txt);
      // A and AAAA questions lead to the same kind, so asking for either brings the addresses of
      // both families.
      if ((type_matches(q.type, kTypeA) || type_matches(q.type, kTypeAaaa)) && names_equal(q.name, s.host)) {
        want(key, Kind::Addr);
      }
    }
  }
  if (wanted.empty()) return;
  // Known answers: records the asker holds with at least half their lifetime left.
  auto known = [&](const ResourceRecord& ours) {
    for (const auto& k : m.answers) {
      // With our lifetime at 120, a copy with 60 left counts as known and one with 59 does not.
      // The product is taken in 64 bits because doubling a large lifetime would overflow 32.
      if (k.type == ours.type && std::uint64_t{k.ttl} * 2 >= ours.ttl && names_equal(k.name, ours.name) &&
          k.data == ours.data) {
        return true;
      }
    }
    return false;
  };
  std::erase_if(wanted, [&](const auto& w) {
    auto rrs = records_of(services_.at(w.first), w.second, iface, true, true);
    // A kind is dropped only if all its records are known; if one of two addresses is missing,
    // both are sent. The empty check matters because all_of is true for an empty list.
    return !rrs.empty() && std::all_of(rrs.begin(), rrs.end(), known);
  });
  if (wanted.empty()) return;
  if (legacy) {
    // A one-shot resolver on another port: answered straight back, with short lifetimes and no
    // cache-flush bits, which such resolvers do not understand.
    Message r{m.id, kResponseFlags, m.questions, {}, {}, {}};
    for (const auto& [key, kind] : wanted) {
      for (auto rr : records_of(services_.at(key), kind, iface, true, true)) {
        rr.ttl = std::min(rr.ttl, limits_.legacy_ttl);
        rr.cache_flush = false;
        r.answers.push_back(std::move(rr));
      }
    }
    if (auto bytes = build(r)) (void)send_datagram(fd_of(family), family, *bytes, source, source_port, iface.index);
    return;
  }
  // Limits how often the same kind is multicast per interface and family. Direct replies have
  // already returned above, so they neither obey nor affect this limit.
  std::erase_if(wanted, [&](const auto& w) {
    auto last = last_sent_.find({iface.index, family, w.first, w.second});
    return last != last_sent_.end() && now - last->second < limits_.record_interval;
  });
  if (wanted.empty()) return;
  const bool shared = std::any_of(wanted.begin(), wanted.end(), [](const auto& w) { return w.second == Kind::Ptr; });
  if (!shared) {
    send_answer(iface, family, wanted, now);
    return;
  }
  // Answers with shared records wait a little, so that several responders do not collide.
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.answer_delay_max -
                                                                          limits_.answer_delay_min)
                        .count();
  // With limits of 20 ms and 120 ms the span is 100 and the delay falls between 20 and 120 ms,
  // both included. The clamp to 0 keeps the random range valid if the limits are reversed.
  const auto delay = limits_.answer_delay_min +
                     std::chrono::milliseconds(std::uniform_int_distribution<long>(0, std::max<long>(0, span))(rng_));
  auto& pending = answers_[{iface.index, family}];
  // New questions may bring a waiting answer forward but cannot postpone it, so repeated queries
  // do not delay it without end. Their items are merged into the same message.
  if (pending.items.empty() || now + delay < pending.due) pending.due = now + delay;
  for (auto& w : wanted) {
    if (std::find(pending.items.begin(), pending.items.end(), w) == pending.items.end()) pending.items.push_back(w);
  }
  wake_.notify_one();
}

// Takes names and kinds, not finished records, so a delayed answer carries the service as it is
// when sent. A name no longer registered is skipped.
void Engine::send_answer(const Interface& iface, Family family, const std::vector<std::pair<std::string, Kind>>& items,
                         Time now) {
  Message r{0, kResponseFlags, {}, {}, {}, {}};
  std::vector<std::pair<std::string, Kind>> extra;
  for (const auto& [key, kind] : items) {
    auto s = services_.find(key);
    if (s == services_.end()) continue;
    auto rrs = records_of(s->second, kind, iface, true, true);
    r.answers.insert(r.answers.end(), rrs.begin(), rrs.end());
    last_sent_[{iface.index, family, key, kind}] = now;
    // A PTR answer carries what resolving it needs; an SRV answer carries the addresses.
    if (kind == Kind::Ptr) {
      for (Kind k : {Kind::Srv, Kind::Txt, Kind::Addr}) extra.emplace_back(key, k);
    } else if (kind == Kind::Srv) {
      extra.emplace_back(key, Kind::Addr);
    }
  }
  for (const auto& e : extra) {
    // A record already going out as an answer is not repeated as an additional.
    if (std::find(items.begin(), items.end(), e) != items.end()) continue;
    auto s = services_.find(e.first);
    if (s == services_.end()) continue;
    auto rrs = records_of(s->second, e.second, iface, true, true);
    for (auto& rr : rrs) {
      // Two services on the same host yield identical address records, which are added once.
      if (std::find(r.additionals.begin(), r.additionals.end(), rr) == r.additionals.end()) {
        r.additionals.push_back(std::move(rr));
      }
    }
  }
  // Additionals are not sent on their own, so without an answer nothing goes out.
  if (r.answers.empty()) return;
  send_message(iface, family, std::move(r));
}

}  // namespace weftline_discovery::mdns
