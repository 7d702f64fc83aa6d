// Fixtures of the transfer tests: a device with a real state.db and folders, a settable wall
// clock, a crash hook that stops at chosen points, a settable free-space source, and a small
// router that carries one side's `Out` to the other and runs the jobs inline.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "db_support.hpp"
#include "weftline_core/db/dbq/shared_db.hpp"
#include "weftline_core/transfer/fs.hpp"
#include "weftline_core/transfer/receiver.hpp"
#include "weftline_core/transfer/sender.hpp"
#include "weftline_crypto/hash.hpp"

namespace weftline_core::test::transfer {

namespace tr = weftline_core::transfer;
namespace model = tr::model;
namespace msg = weftline_protocol::message;
using model::Instant;
using model::TransferIdBytes;
using std::filesystem::path;

// Time stands still until a test stores a new value in `ms`; the field is atomic so that a test
// can move it while another thread reads it.
class SettableClock final : public model::Clock {
 public:
  std::int64_t now_ms() const override { return ms.load(); }
  std::atomic<std::int64_t> ms{1'700'000'000'000};
};

// A one-shot hook: it reports a crash the first time the armed point is reached and then disarms
// itself, so a retry passes through the same point. A test can read `armed` afterwards: false
// after arming means the point was reached.
class StopAt final : public model::CrashHook {
 public:
  bool crash_at(model::CrashPoint p) override {
    if (!armed || p != point) return false;
    armed = false;
    return true;
  }
  // The point is stored before the flag. `crash_at` tests the atomic flag first, so a worker
  // thread that sees it set also sees the new point, which is not atomic itself.
  void arm(model::CrashPoint p) {
    point = p;
    armed = true;
  }
  std::atomic<bool> armed{false};
  model::CrashPoint point = model::CrashPoint::BeforeOpen;
};

class FixedSpace final : public tr::fs::FreeSpace {
 public:
  tr::fs::IoResult<std::uint64_t> available(const path&) override {
    // Failing queries are counted too, because the count rises before `fail` is looked at.
    ++calls;
    if (fail) return std::unexpected(error::IoError::from_errno(EIO));
    return bytes;
  }
  // Half the range leaves ample space for test files, and adding a margin such as 1024 to it
  // cannot wrap.
  std::uint64_t bytes = UINT64_MAX / 2;
  bool fail = false;
  std::atomic<int> calls{0};
};

// Gives 32 copies of one character, so `peer_of('z')` yields the same id wherever a test calls it.
inline std::string peer_of(char c) { return std::string(32, c); }

inline TransferIdBytes tid_of(std::uint8_t n) {
  TransferIdBytes t{};
  t.fill(n);
  return t;
}

// Bytes that differ from file to file (a cheap xorshift; no pattern repeats within a chunk).
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 7) {
  std::vector<std::uint8_t> v(n);
  // The seed has 32 bits and cannot clear the upper half of the constant, so the state starts
  // non-zero; xorshift would stay at zero forever. The same size and seed always give the same
  // bytes.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL ^ seed;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last step copies only what is left: with n = 10 the loop writes 8 bytes at offset 0 and
    // 2 at offset 8. With n = 0 the loop does not run.
    std::memcpy(v.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  return v;
}

// Existing contents are replaced, and the stream is closed on return, so the file can be read back
// at once.
inline void write_bytes(const path& p, std::span<const std::uint8_t> b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The buffer takes its size from the file before the read, so the file must exist and keep its
// size meanwhile.
inline std::vector<std::uint8_t> read_bytes(const path& p) {
  std::ifstream in(p, std::ios::binary);
  std::error_code ec;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::filesystem::file_size(p, ec)));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

inline model::Digest b3(std::span<const std::uint8_t> b) { return weftline_crypto::hash::blake3_256(b); }

// Every entry below a folder, relative names, folders marked with a trailing "/".
inline std::set<std::string> tree(const path& root) {
  // The set is sorted, so comparisons do not depend on the order in which the folder is walked. A
  // file `b` in a folder `a` gives "a/" and "a/b"; an empty root gives an empty set.
  std::set<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    auto rel = std::filesystem::relative(it->path(), root).string();
    out.insert(it->is_directory() ? rel + "/" : rel);
  }
  return out;
}

// One device: its own state.db and folders.
struct Device {
  // The member initializers have already made `clock` and `crash` when this body runs, so `shared`
  // gets the very objects a test later sets through the device.
  explicit Device(char self) : self_id(peer_of(self)) {
    std::filesystem::create_directories(dir.path() / "incoming");
    db = std::make_shared<db::dbq::SharedStateDb>(open_db(dir));
    shared = tr::Shared::create(db);
    shared.clock = clock;
    shared.crash = crash;
  }

  // The extra columns and values are pasted directly behind the fixed ones, so each non-empty
  // string must begin with a comma, and both must name the same number of items.
  void add_peer(const std::string& peer, std::string_view accept_mode = "auto", std::string_view extra_cols = "",
                std::string_view extra_vals = "") {
    // Shared by every device in the process, so display names run on as p0, p1 and so forth across
    // devices.
    static std::atomic<int> serial{0};
    db->with_db([&](db::StateDb& s) -> db::StateResult<void> {
      exec(s.connection(), fmt::format("INSERT INTO peers(peer_id, static_public, display_name, status, paired_at, "
                                       "accept_mode{}) VALUES ('{}', randomblob(32), 'p{}', 'trusted', 1, '{}'{})",
                                       extra_cols, peer, serial++, accept_mode, extra_vals));
      return {};
    });
  }

  void sql(std::string_view statement) {
    db->with_db([&](db::StateDb& s) -> db::StateResult<void> {
      exec(s.connection(), statement);
      return {};
    });
  }
  std::int64_t count(std::string_view q) {
    return *db->with_db([&](db::StateDb& s) -> db::StateResult<std::int64_t> { return query_int(s.connection(), q); });
  }

  // Each call builds a separate receiver over the same `shared` state and `space`, so a test can
  // drop one and continue with another on the same database. Set `margin` before calling.
  tr::receiver::Receiver make_receiver(tr::receiver::Limits limits = {}) {
    return tr::receiver::Receiver(shared, tr::receiver::Rules{incoming(), margin}, space, limits);
  }
  tr::sender::Sender make_sender(tr::sender::Limits limits = {}) { return tr::sender::Sender(shared, limits); }

  path incoming() const { return dir.path() / "incoming"; }

  std::string self_id;
  // Declared before `db` and `shared`, so it is destroyed after them.
  TempDir dir;
  std::shared_ptr<db::dbq::SharedStateDb> db;
  std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
  std::shared_ptr<StopAt> crash = std::make_shared<StopAt>();
  std::shared_ptr<FixedSpace> space = std::make_shared<FixedSpace>();
  std::uint64_t margin = 1024;
  tr::Shared shared;
};

// Carries messages between a sender on device A and a receiver on device B over one session,
// running every job inline. Stops at the first TransferError and keeps it.
class Router {
 public:
  // Both engines are held by reference and must outlive the router. `a` is the id the receiver
  // sees as its peer, `b` the one the sender sees.
  Router(tr::sender::Sender& s, std::string a, tr::receiver::Receiver& r, std::string b, std::uint64_t session_id = 1)
      : sender(s), receiver(r), a_id(std::move(a)), b_id(std::move(b)), session(session_id) {}

  // Call this before carrying messages: both sides must know the session number that later stream
  // routes refer to.
  void up(model::SessionLimits limits = {}) {
    sender.on_session_up(b_id, session, limits);
    receiver.on_session_up(session, limits);
  }

  // Feeds an `Out` of the sender (from_sender) or of the receiver and runs until nothing moves.
  bool run(tr::Out out, bool from_sender) {
    (from_sender ? from_a : from_b).push_back(std::move(out));
    return drain();
  }

  // Accepts a result that is an `Out` or a pair with the `Out` second. The pair's first part is
  // dropped here, so a caller that needs it must read it beforehand.
  template <typename T>
  bool take(tr::TResult<T> r, bool from_sender) {
    if (!r) {
      error = r.error();
      return false;
    }
    if constexpr (std::is_same_v<T, tr::Out>) {
      return run(std::move(*r), from_sender);
    } else {
      return run(std::move(r->second), from_sender);
    }
  }

  bool drain() {
    // Queued messages go first, the sender's before the receiver's, and new data is read only when
    // both queues are empty. An error already kept ends the loop at once, so a test must clear
    // `error` before going on. The guard bounds an exchange that does not settle.
    for (int guard = 0; guard < 1'000'000 && !error; ++guard) {
      if (!from_a.empty()) {
        tr::Out out = std::move(from_a.front());
        from_a.pop_front();
        handle_sender_out(std::move(out));
      } else if (!from_b.empty()) {
        tr::Out out = std::move(from_b.front());
        from_b.pop_front();
        handle_receiver_out(std::move(out));
      } else if (!data_step()) {
        return !error;
      }
    }
    return !error;
  }

  tr::sender::Sender& sender;
  tr::receiver::Receiver& receiver;
  std::string a_id, b_id;
  std::uint64_t session;
  // Passed to the handlers that take a time and separate from the device's `SettableClock`; the
  // router does not advance it.
  Instant now{std::chrono::hours(1)};
  std::uint32_t next_stream = 1;
  std::optional<tr::TransferError> error;
  std::vector<model::TransferEvent> sender_events, receiver_events;
  std::vector<model::SessionClose> closes;
  std::vector<std::uint64_t> acks;  // offsets of the receiver's acknowledgements with an offset
  std::function<void(const tr::receiver::CheckpointJob&)> on_checkpoint;  // before the job runs
  std::function<void()> before_read;  // runs before each data run's read
  // While set, promotion jobs are moved to `held` without being run or finished; the test must run
  // them and hand their outcome to the receiver itself.
  bool hold_promotions = false;
  std::vector<tr::promote::PromotionJob> held;
  std::deque<tr::Out> from_a, from_b;

 private:
  // Only queues the output, unlike `run`, which also drains. The handlers use it so that the loop
  // in `drain` does the work instead of nested calls.
  template <typename T>
  void feed(tr::TResult<T> r, bool from_sender) {
    if (!r) {
      error = r.error();
      return;
    }
    (from_sender ? from_a : from_b).push_back(std::move(*r));
  }

  bool data_step() {
    // At most one run is carried out per call, so its messages and their answers are handled
    // before the next run. A transfer that yields neither a job nor a sent run is passed over for
    // the next one.
    for (const auto& tid : sender.ready_to_send()) {
      auto run = sender.begin_data(tid);
      if (!run) {
        error = run.error();
        return false;
      }
      if (auto* job = std::get_if<tr::sender::ReadJob>(&run->value)) {
        if (before_read) before_read();
        auto chunks = tr::fs::read_chunks(*job->source, job->start, job->lengths);
        // The read's result is handed on even when it failed, since the sender decides what a
        // failed read means. `end_data` follows in either case and closes the run that
        // `begin_data` opened, named by its `seq`.
        feed(sender.finish_data(*job, std::move(chunks)), true);
        sender.end_data(job->transfer_id, job->seq);
        return true;
      }
      // This run needs no read and brings its output along, but it still has to be ended.
      if (auto* sent = std::get_if<tr::sender::DataRun::Sent>(&run->value)) {
        from_a.push_back(std::move(sent->out));
        sender.end_data(sent->transfer_id, sent->seq);
        return true;
      }
    }
    return false;
  }

  void handle_sender_out(tr::Out out) {
    // Events and closes are recorded before any job runs, so they are kept even if a later step
    // fails and the rest of the output is abandoned.
    for (auto& e : out.events) sender_events.push_back(std::move(e));
    for (auto& c : out.closes) closes.push_back(c);
    for (auto& job : out.hashes) {
      if (error) return;
      feed(sender.finish_hash(now, job.transfer_id, job.run()), true);
    }
    for (auto& o : out.offers) {
      if (error) return;
      // Every offer gets a fresh stream number. The sender is not told it here; it learns it from
      // the route of the receiver's answer.
      const std::uint32_t stream = next_stream++;
      feed(receiver.on_open(now, a_id, session, stream, o.open), false);
    }
    for (auto& ob : out.outbound) {
      if (error) return;
      auto* st = std::get_if<model::StreamRoute>(&ob.route);
      // Cancel and pause may travel outside a stream and then carry no route. Data and done are
      // handled through `st` directly, so they must be sent on a stream.
      std::optional<model::StreamRoute> on = st ? std::optional(*st) : std::nullopt;
      if (auto* d = ob.message.get<msg::TransferData>()) {
        feed(receiver.on_data(now, st->session, st->stream, std::move(*d)), false);
      } else if (auto* f = ob.message.get<msg::TransferDone>()) {
        feed(receiver.on_fin(st->session, st->stream, f->transfer_id), false);
      } else if (auto* c = ob.message.get<msg::TransferCancel>()) {
        feed(receiver.on_cancel(a_id, on, *c), false);
      } else if (auto* p = ob.message.get<msg::TransferPause>()) {
        feed(receiver.on_pause(a_id, on, p->transfer_id), false);
      }
    }
  }

  void handle_receiver_out(tr::Out out) {
    for (auto& e : out.events) receiver_events.push_back(std::move(e));
    for (auto& c : out.closes) closes.push_back(c);
    for (auto& job : out.checkpoints) {
      if (error) return;
      if (on_checkpoint) on_checkpoint(job);
      // A failed run is turned into an outcome as well, so the receiver hears of every checkpoint
      // that was run.
      auto result = tr::receiver::CheckpointOutcome::of(job.run());
      feed(receiver.finish_checkpoint(job, result), false);
    }
    for (auto& job : out.promotions) {
      if (error) return;
      if (hold_promotions) {
        held.push_back(std::move(job));
        continue;
      }
      // A transfer that stopped waiting for verification, for instance through a cancel since the
      // job was queued, has its job dropped: it is neither run nor finished here.
      if (!receiver.awaits_verification(job.peer_id, job.transfer_id)) continue;
      // The outcome is taken first because the next line moves the job away.
      auto outcome = job.run();
      feed(receiver.finish_promotion(std::move(job), std::move(outcome)), false);
    }
    for (auto& ob : out.outbound) {
      if (error) return;
      if (auto* st = std::get_if<model::StreamRoute>(&ob.route)) {
        if (auto* ans = ob.message.get<msg::TransferAnswer>()) {
          // An answer without an offset still reaches the sender but leaves no entry in `acks`.
          if (ans->acked_offset) acks.push_back(*ans->acked_offset);
          feed(sender.on_ack(now, b_id, *st, ans->transfer_id, ans->acked_offset), true);
        } else if (auto* c = ob.message.get<msg::TransferCancel>()) {
          feed(sender.on_cancel(now, b_id, *st, c->transfer_id, c->reason), true);
        } else if (auto* e = ob.message.get<msg::ErrorReport>()) {
          feed(sender.on_stream_error(now, b_id, *st, e->code), true);
        } else if (auto* f = ob.message.get<msg::TransferDone>()) {
          feed(sender.on_fin(now, b_id, f->transfer_id), true);
        } else if (auto* p = ob.message.get<msg::TransferPause>()) {
          feed(sender.on_pause(now, b_id, *st, p->transfer_id), true);
        }
      } else {
        if (auto* rd = ob.message.get<msg::TransferReady>()) {
          feed(sender.on_ready(now, b_id, rd->transfer_id), true);
        } else if (auto* c = ob.message.get<msg::TransferCancel>()) {
          // The empty route tells the sender that this cancel did not come on a stream.
          feed(sender.on_cancel(now, b_id, std::nullopt, c->transfer_id, c->reason), true);
        } else if (auto* p = ob.message.get<msg::TransferPause>()) {
          feed(sender.on_pause(now, b_id, std::nullopt, p->transfer_id), true);
        }
      }
    }
  }
};

}  // namespace weftline_core::test::transfer
