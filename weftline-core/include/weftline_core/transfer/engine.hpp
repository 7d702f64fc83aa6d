// The transfer engine: the only road between sessions, the engine API and the two transfer
// state machines. Each receiver or sender operation runs on the blocking pool under that
// side's lock; every `Out` is queued on one work channel that the work loop carries out in
// order, handing messages to the session hub one at a time. Workers hash sources, make
// received data durable, promote verified files and send data runs; a tick loop polls both
// sides. Transfer events leave on one unbounded channel that engine start reads.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/notify.hpp"
#include "weftline_core/session/hub.hpp"
#include "weftline_core/transfer/durability.hpp"
#include "weftline_core/transfer/error.hpp"
#include "weftline_core/transfer/model.hpp"
#include "weftline_core/transfer/out.hpp"
#include "weftline_core/transfer/receiver.hpp"
#include "weftline_core/transfer/rows.hpp"
#include "weftline_core/transfer/sender.hpp"
#include "weftline_core/transfer/shared.hpp"

namespace weftline_core::transfer::engine {

inline constexpr std::string_view kLogTarget = "weftline_core::transfer::engine";
inline constexpr std::string_view kMutexPoisoned = "transfer mutex poisoned";
inline constexpr std::string_view kPromotionSkipped = "promotion skipped";

// Periods of the loops and the workers; tests may shrink them.
struct Limits {
  std::chrono::milliseconds tick{250};
  std::chrono::seconds recheck_space{60};
  std::chrono::seconds retention{3600};
  // Bytes hashed per blocking task between two questions to the sender (about 100 ms).
  std::uint64_t hash_slice = 64ULL << 20;
  // The engine's own pool for file work (hashing, data reads, checkpoint syncs, promotion),
  // and how many of its threads hashing may hold at once: the rest stay free for the reads
  // and syncs of running transfers, whatever the number of queued files to hash.
  std::size_t file_threads = 4;
  std::size_t hashing_share = 2;
  // Threads one hash job reads and hashes a large file with; 0: the usable cores shared among
  // the jobs hashing at its start, from 1 to 4.
  std::size_t hash_threads = 0;
};

// The threads of a hash job that starts while `hashing_now` jobs (itself included) hold a place,
// on a process that may run on `cores` cores.
std::size_t hash_threads(const Limits& limits, std::size_t cores, std::size_t hashing_now);

// A unit of the work channel: an `Out` to carry out, or a request to start ready data runs.
struct Kick {};
using Work = std::variant<Out, Kick>;

enum class Direction : std::uint8_t { Incoming = 1, Outgoing = 2 };

// What engine start hands over.
struct StartParams {
  session::hub::HubHandle hub;
  Shared shared;
  receiver::Rules receiver_rules;
  std::shared_ptr<fs::FreeSpace> free_space;
  // The outgoing folder and the two kind flags of engine start.
  std::optional<std::filesystem::path> outgoing_dir;
  bool owns_received_files = false;
  bool volatile_sources = false;
  boost::asio::any_io_executor executor;  // tasks
  boost::asio::any_io_executor blocking;  // lock operations; file work has a pool of its own
  std::shared_ptr<weftline_async::Clock> clock;
  Limits limits{};
  receiver::Limits receiver_limits{};
  sender::Limits sender_limits{};
};

// One side's state machine behind its lock. An operation that leaves by exception while
// holding the lock poisons it: every later operation on that side fails. `stirred`, when set,
// is notified after every operation, so a tick that rests while both sides are idle wakes.
// `changed`, when set, is notified after every operation that changed a row (a read changes
// none). `durability`, when set, takes the operation's commits: they reach the disk after the
// lock is released and before the operation's result is handed on.
template <typename T>
struct Side {
  explicit Side(T v) : value(std::move(v)) {}
  std::mutex mutex;
  bool poisoned = false;
  T value;
  std::shared_ptr<weftline_async::Notify> stirred;
  std::shared_ptr<weftline_async::Notify> changed;
  std::shared_ptr<Durability> durability;
};

class Inner;

class TransferEngine {
 public:
  using Events = weftline_async::Receiver<model::TransferEvent>;

  // Builds the engine and spawns the work loop and the tick loop (weak references only).
  static std::pair<TransferEngine, Events> start_with(StartParams params);

  // The weak reference the session hub's resync slot holds.
  std::weak_ptr<session::hub::ResyncSource> resync_source() const;

  // Sessions and inbound transfer messages; awaited by the hub-event pump.
  boost::asio::awaitable<void> on_hub_event(session::hub::AppEvent event) const;
  // Received data chunks that waited together for the hub-event pump, in their order: the same
  // as handing each to `on_hub_event` in turn, in one trip to the blocking pool.
  boost::asio::awaitable<void> on_chunks(std::vector<session::hub::event::Inbound> chunks) const;

  // The local user's operations; each queues its `Out` before it answers.
  boost::asio::awaitable<TResult<model::TransferIdBytes>> add_file(std::string peer, std::filesystem::path p) const;
  boost::asio::awaitable<TResult<void>> accept(std::string peer, model::TransferIdBytes tid,
                                               std::optional<std::filesystem::path> destination) const;
  boost::asio::awaitable<TResult<void>> pause(Direction d, std::string peer, model::TransferIdBytes tid) const;
  boost::asio::awaitable<TResult<void>> resume(Direction d, std::string peer, model::TransferIdBytes tid) const;
  boost::asio::awaitable<TResult<void>> cancel(Direction d, std::string peer, model::TransferIdBytes tid) const;
  boost::asio::awaitable<TResult<void>> set_receiver_rules(receiver::Rules rules) const;

  // Queries.
  boost::asio::awaitable<TResult<std::optional<model::Incoming>>> incoming(std::string peer,
                                                                           model::TransferIdBytes tid) const;
  boost::asio::awaitable<TResult<std::optional<model::Outgoing>>> outgoing(model::TransferIdBytes tid) const;
  boost::asio::awaitable<TResult<std::vector<model::Incoming>>> incoming_page(rows::PageQuery q) const;
  boost::asio::awaitable<TResult<std::vector<model::Outgoing>>> outgoing_page(rows::PageQuery q) const;
  boost::asio::awaitable<TResult<std::vector<model::Incoming>>> all_incoming() const;
  boost::asio::awaitable<TResult<std::vector<model::Outgoing>>> all_outgoing() const;
  boost::asio::awaitable<TResult<std::vector<model::Incoming>>> active_incoming() const;
  boost::asio::awaitable<TResult<std::vector<model::Outgoing>>> active_outgoing() const;
  // How many transfers active_incoming and active_outgoing list together, counted under the
  // receiver's lock, then the sender's, without reading the rows. Runs on the calling thread,
  // which must be one of the blocking pool's; a step that throws gives "blocking task failed".
  TResult<std::uint64_t> count_active_here() const;
  // A page of each direction that is asked for, read in one blocking job: the incoming page
  // under the receiver's lock, then the outgoing page under the sender's. The first error
  // ends it.
  struct Pages {
    std::vector<model::Incoming> incoming;
    std::vector<model::Outgoing> outgoing;
  };
  boost::asio::awaitable<TResult<Pages>> pages(std::optional<rows::PageQuery> incoming,
                                               std::optional<rows::PageQuery> outgoing) const;

  // Start-up recovery of both sides, then retention of both; the first error ends it.
  boost::asio::awaitable<TResult<void>> recover() const;
  // The plan for a new session with `peer`; never fails, leaves `busy` alone.
  boost::asio::awaitable<session::hub::ResyncPlan> resync(std::string peer,
                                                          std::set<model::TransferIdBytes> busy) const;

  // The final-state counter.
  std::uint64_t revision() const;
  // Notified after every operation of either side that changed a transfer row: whatever moves a
  // row (a peer's message, a session, a worker, a timer, a local request) goes through one.
  std::shared_ptr<weftline_async::Notify> row_changes() const;

  // Queues one work item; dropped when the work loop has ended.
  void submit(Work w) const;

  // Runs `f` under the receiver lock like every receiver operation; for fault tests.
  boost::asio::awaitable<TResult<void>> with_receiver_for_testing(std::function<void(receiver::Receiver&)> f) const;

 private:
  explicit TransferEngine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// `merge` of two results: the first error wins; else the second `Out` after the first.
TResult<Out> merge(TResult<Out> first, TResult<Out> second);

}  // namespace weftline_core::transfer::engine
