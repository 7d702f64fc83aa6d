// The transfer engine's test fixture: a hub stand-in that records every command it gets and,
// when two engines are linked, hands each message to the other engine as the session hub would
// deliver it; a node (a device with its engine); a file system that can hold or fail file work;
// and the engine test base with its helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "transfer_support.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/transfer/engine.hpp"

namespace weftline_core::test::transfer {

namespace eng = weftline_core::transfer::engine;
namespace hub = weftline_core::session::hub;
using weftline_async::block_on;

inline constexpr std::uint64_t kSession = 7;

inline hub::AgreedLimits agreed() {
  hub::AgreedLimits l;
  l.max_frame_payload = 1'048'576;
  l.max_concurrent_transfers = 4;
  l.transfer_window = 67'108'864;
  l.transfers = true;
  l.resume = true;
  return l;
}

inline std::string describe(const msg::Message& m) {
  std::string s = std::to_string(m.frame_type());
  if (const auto* r = m.get<msg::TransferReport>(); r && r->detail) {
    s += " code=" + std::to_string(r->detail->code) +
         (r->detail->number ? " offset=" + std::to_string(*r->detail->number) : " offset=none");
  }
  if (const auto* a = m.get<msg::TransferAnswer>()) {
    s += a->acked_offset ? " offset=" + std::to_string(*a->acked_offset) : " offset=none";
  }
  if (const auto* c = m.get<msg::TransferCancel>()) s += " code=" + std::to_string(c->reason);
  return s;
}

// The hub stand-in: answers every command at once (255 for sends, the next odd stream of
// session 7 for opens, or `open_error`) and keeps a line per command. Commands of a kind it is
// told to park wait unanswered, as behind a slow peer, until `release`. Its task is ended and
// joined before the hub goes: an engine's tasks can still hold a copy of the handle then, and a
// command they send later is answered "hub gone" instead of reaching a hub that no longer exists.
class LoopHub {
 public:
  enum class Park : std::uint8_t { Nothing, Data, Opens, Sends };

  LoopHub(weftline_async::Runtime& rt, std::shared_ptr<weftline_async::Clock> clock) : ex_(rt.executor()) {
    auto [tx, rx] = weftline_async::unbounded_channel<hub::Cmd>();
    again.emplace(tx);
    handle.emplace(tx, nullptr, rt.executor(), std::move(clock), std::chrono::seconds(15));
    task_ = weftline_async::spawn(rt.executor(), serve(std::move(rx)));
  }
  // Needs the run time still running, as every test's hub has it.
  ~LoopHub() {
    task_.abort();
    (void)block_on(ex_, task_.join());
  }
  LoopHub(const LoopHub&) = delete;
  LoopHub& operator=(const LoopHub&) = delete;

  void park(Park p) {
    std::lock_guard lock(mutex);
    parking = p;
  }
  std::size_t parked() {
    std::lock_guard lock(mutex);
    return held.size();
  }
  // Parks nothing more and hands the parked commands back, in their order, to be answered.
  void release() {
    std::vector<hub::Cmd> waiting;
    {
      std::lock_guard lock(mutex);
      parking = Park::Nothing;
      waiting.swap(held);
    }
    for (auto& c : waiting) (void)again->try_send(std::move(c));
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return log;
  }
  // Whom each command went to: a peer id, or "session N".
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex);
    return to;
  }
  // The stream of each command sent on a session, 0 for the others.
  std::vector<std::uint32_t> streams() {
    std::lock_guard lock(mutex);
    return on;
  }
  // The offsets of the data messages handed over, in their order.
  std::vector<std::uint64_t> data_offsets() {
    std::lock_guard lock(mutex);
    return offsets;
  }
  // Blocks until `n` commands arrived; false after 20 s of real time.
  bool wait_for(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (lines().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::optional<hub::HubHandle> handle;
  std::optional<weftline_async::Sender<hub::AppEvent>> forward;  // to the other engine
  std::string self;                                              // our peer id, as the other side sees it
  std::optional<std::uint8_t> open_error;
  std::atomic<std::uint64_t> data_bytes{0};  // of the data messages handed over

 private:
  void record(std::string line, std::string target = {}, std::uint32_t stream = 0) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
    to.push_back(std::move(target));
    on.push_back(stream);
  }
  bool parks(const hub::Cmd& c) {
    std::lock_guard lock(mutex);
    switch (parking) {
      case Park::Nothing:
        return false;
      case Park::Sends:
        return std::holds_alternative<hub::cmd::Send>(c);
      case Park::Opens:
        return std::holds_alternative<hub::cmd::OpenTransfer>(c);
      case Park::Data: {
        const auto* o = std::get_if<hub::cmd::SendOnSession>(&c);
        return o != nullptr && o->message.get<msg::TransferData>() != nullptr;
      }
    }
    return false;
  }
  void deliver(msg::Message m, std::uint32_t stream, std::uint8_t flag, weftline_protocol::stream::Received note) {
    if (!forward) return;
    (void)forward->try_send(hub::event::Inbound{self, std::move(m), stream, flag, kSession, note});
  }

  boost::asio::awaitable<void> serve(weftline_async::Receiver<hub::Cmd> rx) {
    std::uint32_t next_stream = 1;
    for (;;) {
      auto c = co_await rx.recv();
      if (!c) co_return;
      if (parks(*c)) {
        std::lock_guard lock(mutex);
        held.push_back(std::move(*c));
        continue;
      }
      if (auto* s = std::get_if<hub::cmd::Send>(&*c)) {
        record("send " + describe(s->message), s->peer);
        (void)s->reply.send(hub::kOk);
        deliver(std::move(s->message), 0, 0, weftline_protocol::stream::Received::Deliver);
      } else if (auto* o = std::get_if<hub::cmd::SendOnSession>(&*c)) {
        if (const auto* d = o->message.get<msg::TransferData>()) {
          data_bytes += d->data.size();
          std::lock_guard lock(mutex);
          offsets.push_back(d->offset);
        } else {
          record("stream " + describe(o->message) + " flag=" + std::to_string(o->flag),
                 "session " + std::to_string(o->session), o->stream);
        }
        (void)o->reply.send(hub::kOk);
        deliver(std::move(o->message), o->stream, o->flag, weftline_protocol::stream::Received::Deliver);
      } else if (auto* t = std::get_if<hub::cmd::OpenTransfer>(&*c)) {
        record("open", t->peer);
        if (open_error) {
          (void)t->reply.send(std::unexpected(hub::HubError{*open_error}));
          continue;
        }
        const std::uint32_t stream = next_stream;
        next_stream += 2;
        (void)t->reply.send(std::pair<std::uint64_t, std::uint32_t>{kSession, stream});
        deliver(msg::Message(std::move(t->offer)), stream, 0, weftline_protocol::stream::Received::Opened);
      } else if (auto* cl = std::get_if<hub::cmd::CloseSession>(&*c)) {
        record("close " + std::to_string(cl->session) + " " + std::to_string(cl->code),
               "session " + std::to_string(cl->session));
      }
    }
  }

  boost::asio::any_io_executor ex_;
  weftline_async::TaskHandle<void> task_;
  std::optional<weftline_async::Sender<hub::Cmd>> again;  // where released commands go
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<std::string> to;
  std::vector<std::uint32_t> on;
  std::vector<std::uint64_t> offsets;
  Park parking = Park::Nothing;
  std::vector<hub::Cmd> held;
};

struct Node {
  Node(char self, weftline_async::Runtime& rt, std::shared_ptr<weftline_async::VirtualClock> clock,
       eng::Limits limits = {}, std::shared_ptr<tr::fs::Fs> fs = nullptr,
       std::shared_ptr<weftline_async::Clock> engine_clock = nullptr)
      : dev(self), hub(rt, clock), rt_(rt), clock_(engine_clock ? engine_clock : clock), limits_(limits) {
    if (fs) dev.shared.fs = std::move(fs);
    start();
    hub.self = dev.self_id;
  }
  // A new engine over the same state.db, folders and hub, as after a restart: the old one's
  // memory is gone.
  void restart() {
    te.reset();
    events.reset();
    start();
  }
  Device dev;
  LoopHub hub;
  std::optional<eng::TransferEngine> te;
  std::optional<eng::TransferEngine::Events> events;

 private:
  void start() {
    auto [engine, ev] = eng::TransferEngine::start_with(eng::StartParams{
        .hub = *hub.handle,
        .shared = dev.shared,
        .receiver_rules = {dev.incoming(), dev.margin},
        .free_space = dev.space,
        .outgoing_dir = std::nullopt,
        .owns_received_files = false,
        .volatile_sources = false,
        .executor = rt_.executor(),
        .blocking = rt_.blocking_executor(),
        .clock = clock_,
        .limits = limits_,
    });
    te.emplace(std::move(engine));
    events.emplace(std::move(ev));
  }
  weftline_async::Runtime& rt_;
  std::shared_ptr<weftline_async::Clock> clock_;
  eng::Limits limits_;
};

// The system's file system, except that reads of sources named "held..." wait until the gate
// opens, and writes to new files wait while writes are held. Counts the reads of each source by
// name. Reads of sources, writes and syncs of new files, and folder syncs can be made to fail
// with an I/O error, or to throw, as a blocking task that dies.
class GateFs : public tr::fs::NativeFs {
 public:
  enum class Op : std::uint8_t { Read, Write, Sync, SyncDir };
  enum class Fault : std::uint8_t { None, Error, Throw };

  tr::fs::IoResult<tr::fs::Opened> open_source(const std::optional<path>& root, const path& p) override {
    auto opened = NativeFs::open_source(root, p);
    if (opened) opened->file = std::make_unique<File>(std::move(opened->file), p.filename().string(), state_);
    return opened;
  }
  tr::fs::IoResult<tr::fs::Opened> create_new(const path& p) override {
    auto created = NativeFs::create_new(p);
    if (created) created->file = std::make_unique<File>(std::move(created->file), p.filename().string(), state_);
    return created;
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->cv.notify_all();
  }
  void hold_writes(bool held) {
    std::lock_guard lock(state_->mutex);
    state_->writes_held = held;
    state_->cv.notify_all();
  }
  int writes_waiting() {
    std::lock_guard lock(state_->mutex);
    return state_->writes_waiting;
  }
  std::map<std::string, int> reads() {
    std::lock_guard lock(state_->mutex);
    return state_->reads;
  }
  void fail(Op op, Fault f) {
    std::lock_guard lock(state_->mutex);
    state_->faults[op] = f;
  }
  // How many operations failed or threw.
  int failed() {
    std::lock_guard lock(state_->mutex);
    return state_->failed;
  }
  tr::fs::IoResult<void> sync_dir(const path& dir) override {
    if (auto f = state_->fault(Op::SyncDir); !f) return f;
    return NativeFs::sync_dir(dir);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool writes_held = false;
    int writes_waiting = 0;
    std::map<std::string, int> reads;
    std::map<Op, Fault> faults;
    int failed = 0;

    tr::fs::IoResult<void> fault(Op op) {
      std::lock_guard lock(mutex);
      const auto it = faults.find(op);
      if (it == faults.end() || it->second == Fault::None) return {};
      ++failed;
      if (it->second == Fault::Throw) throw std::runtime_error("file work died");
      return std::unexpected(error::IoError::from_errno(EIO));
    }
  };
  class File : public tr::fs::FsFile {
   public:
    File(std::unique_ptr<tr::fs::FsFile> f, std::string name, std::shared_ptr<State> st)
        : f_(std::move(f)), name_(std::move(name)), st_(std::move(st)) {}
    tr::fs::IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
      {
        std::unique_lock lock(st_->mutex);
        ++st_->reads[name_];
        if (name_.starts_with("held")) st_->cv.wait(lock, [&] { return st_->open; });
      }
      if (auto f = st_->fault(Op::Read); !f) return std::unexpected(f.error());
      return f_->read_at(offset, buffer);
    }
    tr::fs::IoResult<std::size_t> write_at(std::uint64_t o, std::span<const std::uint8_t> d) override {
      {
        std::unique_lock lock(st_->mutex);
        ++st_->writes_waiting;
        st_->cv.wait(lock, [&] { return !st_->writes_held; });
        --st_->writes_waiting;
      }
      if (auto f = st_->fault(Op::Write); !f) return std::unexpected(f.error());
      return f_->write_at(o, d);
    }
    tr::fs::IoResult<std::uint64_t> len() override { return f_->len(); }
    tr::fs::IoResult<void> set_len(std::uint64_t n) override { return f_->set_len(n); }
    tr::fs::IoResult<void> sync() override {
      if (auto f = st_->fault(Op::Sync); !f) return f;
      return f_->sync();
    }
    std::optional<tr::fs::Time> modified() override { return f_->modified(); }
    tr::fs::IoResult<std::unique_ptr<tr::fs::FsFile>> try_clone() override {
      auto c = f_->try_clone();
      if (!c) return std::unexpected(c.error());
      return std::make_unique<File>(std::move(*c), name_, st_);
    }

   private:
    std::unique_ptr<tr::fs::FsFile> f_;
    std::string name_;
    std::shared_ptr<State> st_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A peer's offer of `bytes` in chunks of 64 KiB.
inline msg::TransferOpen offer_for(TransferIdBytes tid, std::span<const std::uint8_t> bytes,
                                   std::string name = "in.bin") {
  msg::TransferOpen o;
  o.transfer_id = tid;
  o.file_name = std::move(name);
  o.size = bytes.size();
  o.hash = b3(bytes);
  o.chunk_size = 65536;
  return o;
}

// Reads hub events for one engine and hands them over as engine start's pump does: one at a
// time, but data chunks already waiting behind one go with it.
inline boost::asio::awaitable<void> event_pump(weftline_async::Receiver<hub::AppEvent> rx, eng::TransferEngine te) {
  const auto chunk = [](hub::AppEvent& ev) -> hub::event::Inbound* {
    auto* in = std::get_if<hub::event::Inbound>(&ev);
    return in != nullptr && in->message.get<msg::TransferData>() != nullptr ? in : nullptr;
  };
  std::optional<hub::AppEvent> held;
  for (;;) {
    std::optional<hub::AppEvent> ev = std::move(held);
    held.reset();
    if (!ev) ev = co_await rx.recv();
    if (!ev) co_return;
    if (chunk(*ev) == nullptr) {
      auto handled = te.on_hub_event(std::move(*ev));
      co_await std::move(handled);
      continue;
    }
    std::vector<hub::event::Inbound> chunks;
    chunks.push_back(std::move(*chunk(*ev)));
    for (auto next = rx.try_recv(); next; next = rx.try_recv()) {
      if (chunk(*next) == nullptr) {
        held = std::move(*next);
        break;
      }
      chunks.push_back(std::move(*chunk(*next)));
    }
    auto handled = te.on_chunks(std::move(chunks));
    co_await std::move(handled);
  }
}

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override { rt.stop(); }

  template <typename T>
  T run(boost::asio::awaitable<T> a) {
    return block_on(rt.executor(), std::move(a));
  }

  // Links a's hub to b's engine and back, and brings the session up on both.
  void link(Node& a, Node& b, const hub::AgreedLimits& limits = agreed()) {
    auto [to_b, from_a] = weftline_async::unbounded_channel<hub::AppEvent>();
    auto [to_a, from_b] = weftline_async::unbounded_channel<hub::AppEvent>();
    a.hub.forward = to_b;
    b.hub.forward = to_a;
    (void)to_a.try_send(up(b.dev.self_id, kSession, limits));
    (void)to_b.try_send(up(a.dev.self_id, kSession, limits));
    weftline_async::spawn(rt.executor(), event_pump(std::move(from_b), *a.te));
    weftline_async::spawn(rt.executor(), event_pump(std::move(from_a), *b.te));
  }

  static hub::AppEvent up(const std::string& peer, std::uint64_t session = kSession,
                          const hub::AgreedLimits& limits = agreed()) {
    hub::event::SessionUp u;
    u.info.limits = limits;
    u.peer = peer;
    u.session = session;
    return u;
  }

  bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // One frame from `peer` on session 7, handled to its end as the hub-event pump would.
  void inbound(Node& n, const std::string& peer, msg::Message m, std::uint32_t stream, std::uint8_t flag = 0,
               weftline_protocol::stream::Received note = weftline_protocol::stream::Received::Deliver) {
    run(n.te->on_hub_event(hub::event::Inbound{peer, std::move(m), stream, flag, kSession, note}));
  }

  // Waits until `n` publishes `e`; the events before it are passed over.
  bool publishes(Node& n, const model::TransferEvent& e) {
    return eventually([&] {
      for (auto got = n.events->try_recv(); got; got = n.events->try_recv()) {
        if (*got == e) return true;
      }
      return false;
    });
  }

  model::InState in_state(Node& n, const std::string& peer, TransferIdBytes tid) {
    auto r = run(n.te->incoming(peer, tid));
    return r && *r ? (*r)->state : model::InState::PendingAccept;
  }
  model::OutState out_state(Node& n, TransferIdBytes tid) {
    auto r = run(n.te->outgoing(tid));
    return r && *r ? (*r)->state : model::OutState::Hashing;
  }

  // A file of `size` bytes added for `peer`, a trusted peer with no session, once hashed and
  // queued.
  std::optional<TransferIdBytes> queued(Node& n, const std::string& peer, std::size_t size) {
    n.dev.add_peer(peer);
    write_bytes(n.dev.dir.path() / "f", pattern(size));
    auto tid = run(n.te->add_file(peer, n.dev.dir.path() / "f"));
    if (!tid || !eventually([&] { return out_state(n, *tid) == model::OutState::Queued; })) return std::nullopt;
    return *tid;
  }

  // Writes the row of an incoming transfer of `peer` with id `tid_of(id)` into `n`'s state.db,
  // as an earlier run left it; `pause` is the receiver's pause reason, or empty.
  static void incoming_row(Node& n, const std::string& peer, std::uint8_t id, std::string_view state,
                           std::string_view pause, std::int64_t at, std::string_view reason = "NULL") {
    n.dev.sql(fmt::format(
        "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
        "chunk_size, part_id, destination_dir, state, receiver_paused, receiver_pause_reason, reason_code, created_at, "
        "updated_at, last_activity_at, expires_at) VALUES ('{}', x'{:02x}', 'f{}', 100, 1, randomblob(32), 65536, "
        "randomblob(16), '{}', '{}', {}, {}, {}, {}, {}, {}, {})",
        peer, fmt::join(tid_of(id), ""), id, n.dev.incoming().string(), state, pause.empty() ? 0 : 1,
        pause.empty() ? "NULL" : fmt::format("'{}'", pause), reason, at, at, at, at));
  }

  static bool no_staging(const path& dir) {
    for (const auto& name : tree(dir)) {
      if (name.find(".quillmar-") != std::string::npos) return false;
    }
    return true;
  }

  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  weftline_async::Runtime rt{weftline_async::Runtime::Options{.workers = 2, .blocking_threads = 4}};
};

}  // namespace weftline_core::test::transfer
