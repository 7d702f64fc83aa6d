/*
 * Announces this device under a random instance name with an hourly tag, and reports which known
 * peers are seen or gone. Discovery::start publishes once and then hands its State to the run()
 * task; the public methods only put commands on that task's queue. run() waits for a timer, a
 * command or a browse event, and handles one at a time. Browse events are matched against the
 * peers' tags, and the map of instances decides when a peer is really gone.
 */
#include "weftline_discovery/service.hpp"

#include <chrono>
#include <map>
#include <optional>

#include "weftline_async/select.hpp"
#include "weftline_crypto/derive.hpp"

namespace weftline_discovery::service {

namespace asio = boost::asio;

std::uint64_t SystemClock::now_secs() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when made
  // unsigned.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

namespace {

std::vector<PeerSecret> clone_all(std::span<const PeerSecret> peers) {
  std::vector<PeerSecret> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(p.clone());
  return out;
}

// Once start() has moved it into run(), only that coroutine and the helpers it awaits touch it,
// one after another, so it needs no lock.
struct State {
  matcher::TagTable tags;
  // Empty until a publish succeeds, and again after one fails.
  std::optional<std::uint64_t> published_hour;
  std::string instance;
  // Gives the hour for tags, while the clock below only times the waits in run().
  std::shared_ptr<Clock> wall;
  std::shared_ptr<weftline_async::Clock> clock;
  std::map<std::string, std::string> instances;  // announced instance -> peer id
  DiscoverySecret own_secret;
  std::uint16_t port = 0;
  std::unique_ptr<backend::MdnsBackend> backend;

  // Derives the tag for the current hour and publishes it with the present instance name and port.
  // Hours are counted from the epoch: second 7,199 is in hour 1 and second 7,200 in hour 2.
  std::expected<void, DiscoveryError> refresh() {
    const std::uint64_t hour = wall->now_secs() / 3600;
    auto tag = weftline_crypto::derive::discovery_tag(own_secret.bytes(), hour);
    if (!tag) return std::unexpected(DiscoveryError::backend("tag derivation failed"));
    // Cleared before the attempt, so that a failed publish leaves no hour recorded and the timer
    // branch in run() tries again.
    published_hour.reset();
    if (auto r = backend->publish(record::LocalRecord{instance, *tag, port}); !r) return r;
    published_hour = hour;
    return {};
  }
};

// The task's queues; an event that cannot be queued (the engine dropped the receiver) ends it.
struct Queues {
  weftline_async::Receiver<Command> commands;
  weftline_async::Receiver<record::BrowseEvent> browse;
  weftline_async::Sender<DiscoveryEvent> events;
};

// Removes an instance; queues Gone when no other instance names its peer. False when the event
// queue is closed.
asio::awaitable<bool> forget_instance(State& st, Queues& q, const std::string& instance) {
  auto it = st.instances.find(instance);
  // An unknown instance is normal, as foreign services and rejected records come through here too.
  if (it == st.instances.end()) co_return true;
  // Taken out before the erase, which destroys the map's copy.
  const std::string peer = std::move(it->second);
  st.instances.erase(it);
  // A peer may be announced under two names at once, for example around a renewal. With a and b
  // both naming P, losing a queues nothing and losing b then queues Gone.
  for (const auto& [inst, p] : st.instances) {
    if (p == peer) co_return true;
  }
  // g++ 12 may destroy a temporary inside a co_await expression twice: the event is built in
  // a statement of its own.
  DiscoveryEvent gone{Gone{peer}};
  auto send = q.events.send(std::move(gone));
  co_return static_cast<bool>(co_await std::move(send));
}

asio::awaitable<bool> on_set_peers(State& st, Queues& q, std::vector<PeerSecret> peers) {
  // Names are collected first because forget_instance erases from the map, which would invalidate
  // this loop's iterator.
  std::vector<std::string> stale;
  for (const auto& [inst, peer] : st.instances) {
    bool kept = false;
    for (const auto& p : peers) kept = kept || p.peer == peer;
    if (!kept) stale.push_back(inst);
  }
  // Has to come after the loop above, which still reads the list moved away here.
  st.tags = matcher::TagTable(std::move(peers));
  for (const auto& inst : stale) {
    if (!co_await forget_instance(st, q, inst)) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> on_resolved(State& st, Queues& q, const record::Resolved& r) {
  // Our own announcement comes back through browsing and is no peer.
  if (r.instance == st.instance) co_return true;
  auto rec = record::parse_record(r);
  // An instance that was valid before and now fails to parse, or whose tag matches no peer, is
  // treated as removed.
  if (!rec) co_return co_await forget_instance(st, q, r.instance);
  auto peer = st.tags.lookup(rec->tag, st.wall->now_secs());
  if (!peer) co_return co_await forget_instance(st, q, r.instance);
  auto it = st.instances.find(rec->instance);
  if (it == st.instances.end() || it->second != *peer) {
    // The name now belongs to another peer, so the former one is let go first and gets its Gone if
    // this was its last instance.
    if (it != st.instances.end()) {
      if (!co_await forget_instance(st, q, rec->instance)) co_return false;
    }
    // At the limit a peer already in the map gives up one of its own entries for the new name, so
    // it stays known without a Gone. A peer with no entry is dropped without an event.
    if (st.instances.size() >= kMaxInstances) {
      auto same = std::find_if(st.instances.begin(), st.instances.end(),
                               [&](const auto& kv) { return kv.second == *peer; });
      if (same == st.instances.end()) co_return true;
      st.instances.erase(same);
    }
    st.instances[rec->instance] = *peer;
  }
  // Sent for each accepted resolve, even if the map did not change, because addresses or port may
  // have. The list can be empty.
  Seen seen{*peer, {}};
  for (const auto& a : rec->addrs) seen.addrs.emplace_back(a, rec->port);
  DiscoveryEvent ev{std::move(seen)};
  auto send = q.events.send(std::move(ev));
  co_return static_cast<bool>(co_await std::move(send));
}

asio::awaitable<void> run(State st, Queues q) {
  for (;;) {
    const std::uint64_t s = st.wall->now_secs();
    // Waits until the next hour or 60 s, whichever is shorter: 3,570 s into an hour it is 30 s, at
    // 100 s it is 60 s. The remainder is at most 3,599, so the wait is never zero.
    const std::uint64_t wait = std::min<std::uint64_t>(60, 3600 - s % 3600);
    const auto deadline = st.clock->now() + std::chrono::seconds(wait);
    auto r = co_await weftline_async::select(weftline_async::on_deadline(*st.clock, deadline),
                                             weftline_async::on_recv(q.commands), weftline_async::on_recv(q.browse));
    bool go_on = true;
    if (r.index() == 0) {
      // An empty published_hour differs from every hour, so this also repeats a publish that
      // failed.
      if (st.published_hour != st.wall->now_secs() / 3600) (void)st.refresh();
    } else if (r.index() == 1) {
      auto& cmd = std::get<1>(r);
      // A closed queue ends the loop, and the record is withdrawn below.
      if (!cmd) break;
      if (auto* c = std::get_if<SetPeers>(&*cmd)) {
        go_on = co_await on_set_peers(st, q, std::move(c->peers));
      } else if (std::holds_alternative<Renew>(*cmd)) {
        // Without a new name nothing is published again and the old announcement stands.
        if (auto inst = record::random_instance()) {
          st.instance = std::move(*inst);
          (void)st.refresh();
        }
      } else if (auto* sec = std::get_if<SetSecret>(&*cmd)) {
        st.own_secret = std::move(sec->secret);
        // Unlike Renew, this refreshes even when no new name could be made, since the tag must
        // follow the new secret.
        if (auto inst = record::random_instance()) st.instance = std::move(*inst);
        (void)st.refresh();
      } else if (auto* stop = std::get_if<Stop>(&*cmd)) {
        (void)st.backend->withdraw();
        (void)stop->reply.send(std::monostate{});
        // The reply goes out after the withdrawal, so stop() resumes only then. Returning skips
        // the second withdraw below the loop.
        co_return;
      }
    } else {
      auto& ev = std::get<2>(r);
      if (!ev) break;
      if (auto* res = std::get_if<record::Resolved>(&*ev)) {
        go_on = co_await on_resolved(st, q, *res);
      } else {
        go_on = co_await forget_instance(st, q, std::get<record::Removed>(*ev).instance);
      }
    }
    if (!go_on) break;
  }
  (void)st.backend->withdraw();
}

}  // namespace

// The inputs are cloned, so the caller keeps its own secrets.
std::expected<Discovery::Started, DiscoveryError> Discovery::start(const asio::any_io_executor& executor,
                                                                   std::unique_ptr<backend::MdnsBackend> backend,
                                                                   weftline_async::Receiver<record::BrowseEvent> browse,
                                                                   std::uint16_t port,
                                                                   const DiscoverySecret& own_secret,
                                                                   std::span<const PeerSecret> peers,
                                                                   Options options) {
  if (!executor) return std::unexpected(DiscoveryError::backend("no async runtime found"));
  auto wall = options.wall ? options.wall : std::make_shared<SystemClock>();
  auto clock = options.clock ? options.clock : std::make_shared<weftline_async::SystemClock>(executor);
  auto [cmd_tx, cmd_rx] = weftline_async::channel<Command>(kCommandQueue);
  auto [ev_tx, ev_rx] = weftline_async::channel<DiscoveryEvent>(kEventQueue);
  auto instance = record::random_instance();
  if (!instance) return std::unexpected(instance.error());
  State st{matcher::TagTable(clone_all(peers)), std::nullopt, std::move(*instance), std::move(wall), std::move(clock),
           {}, own_secret.clone(), port, std::move(backend)};
  // Publishing before the task is spawned lets the first failure reach the caller instead of being
  // dropped in the loop.
  if (auto r = st.refresh(); !r) return std::unexpected(r.error());
  auto task = weftline_async::spawn(executor, run(std::move(st), Queues{std::move(cmd_rx), std::move(browse), std::move(ev_tx)}));
  return Started{std::shared_ptr<Discovery>(new Discovery(std::move(cmd_tx), std::move(task))), std::move(ev_rx)};
}

// Sends no Stop and waits for nothing; a caller that needs the withdrawal completed awaits stop()
// first.
Discovery::~Discovery() { task_.abort(); }

// Success means that the command was queued, not that it was carried out. A task that has ended
// gives the stopped error.
asio::awaitable<std::expected<void, DiscoveryError>> Discovery::queue(Command c) {
  if (task_.is_finished()) co_return std::unexpected(DiscoveryError::stopped());
  auto sent = co_await commands_.send(std::move(c));
  if (!sent) co_return std::unexpected(DiscoveryError::stopped());
  co_return std::expected<void, DiscoveryError>{};
}

// Asio coroutines start only when awaited and the clone is made inside, so the span must stay
// valid until then. The same goes for the secret in set_own_secret.
asio::awaitable<std::expected<void, DiscoveryError>> Discovery::set_peers(std::span<const PeerSecret> peers) {
  Command c{SetPeers{clone_all(peers)}};
  auto op = queue(std::move(c));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, DiscoveryError>> Discovery::set_own_secret(const DiscoverySecret& secret) {
  Command c{SetSecret{secret.clone()}};
  auto op = queue(std::move(c));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, DiscoveryError>> Discovery::renew() {
  Command c{Renew{}};
  auto op = queue(std::move(c));
  co_return co_await std::move(op);
}

// Waits for the task's answer as well as the queueing. What recv returns is ignored, so an ended
// wait counts as stopped.
asio::awaitable<std::expected<void, DiscoveryError>> Discovery::stop() {
  auto [tx, rx] = weftline_async::make_oneshot<std::monostate>();
  Command c{Stop{std::move(tx)}};
  auto op = queue(std::move(c));
  if (auto q = co_await std::move(op); !q) co_return q;
  (void)co_await rx.recv();
  co_return std::expected<void, DiscoveryError>{};
}

}  // namespace weftline_discovery::service
