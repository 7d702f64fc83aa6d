// The sending side of file transfers: files are hashed, offered through a per-peer queue with
// back-off, sent in runs of chunks within the receiver's window, paused, resumed, cancelled and
// continued after restarts. Synchronous like the receiver; the transfer engine runs its jobs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "weftline_core/transfer/error.hpp"
#include "weftline_core/transfer/fs.hpp"
#include "weftline_core/transfer/model.hpp"
#include "weftline_core/transfer/out.hpp"
#include "weftline_core/transfer/rows.hpp"
#include "weftline_core/transfer/shared.hpp"

namespace weftline_core::transfer::sender {

using model::Instant;
using model::Outgoing;
using model::SessionLimits;
using model::StreamRoute;
using model::TransferIdBytes;
using std::filesystem::path;

struct Limits {
  std::uint32_t chunk_size = 524'288;
  std::size_t run_chunks = 16;
  std::chrono::seconds first_backoff{60};
  std::chrono::seconds max_backoff{1800};
  std::chrono::seconds offer_timeout{30};
  std::int64_t resync_cancel_ms = 86'400'000;
  std::uint64_t keep_completed = 10'000;
  std::uint64_t keep_failed = 1'000;
};

struct Rules {
  std::optional<path> source_root;
  bool volatile_sources = false;
};

struct Active {
  std::optional<StreamRoute> binding;
  std::string peer;
  Instant offered_at{};
  std::shared_ptr<fs::FsFile> source;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  std::uint64_t window = 0;
  std::uint64_t seq = 0;
  bool answered = false;
  bool complete = false;
  bool reading = false;
};

struct PeerQueue {
  std::optional<std::chrono::nanoseconds> backoff;
  std::optional<Instant> not_before;
  std::map<TransferIdBytes, std::uint64_t> offered;
  std::uint64_t failures = 0;
  bool probing = false;
};

struct ReadJob {
  std::vector<std::uint64_t> lengths;
  std::shared_ptr<fs::FsFile> source;
  std::uint64_t start = 0;
  TransferIdBytes transfer_id{};
  std::uint64_t seq = 0;
  StreamRoute binding;
};

struct DataRun {
  struct Idle {};
  struct Sent {
    Out out;
    TransferIdBytes transfer_id{};
    std::uint64_t seq = 0;
  };
  std::variant<Idle, ReadJob, Sent> value;
};

struct ResyncPlan {
  std::vector<weftline_protocol::message::TransferOpen> offers;
  std::vector<weftline_protocol::message::TransferCancel> cancels;
  std::vector<TransferIdBytes> ready;  // filled by the engine
};

struct Status {
  std::optional<std::uint8_t> code;
  std::uint64_t offset = 0;
};

class Sender {
 public:
  explicit Sender(Shared shared, Limits limits = {});
  static Sender with_rules(Sender s, const Rules& rules);

  // Files and hashing.
  TResult<std::pair<TransferIdBytes, Out>> add_file(std::string_view peer, const path& p);
  bool awaits_hash(const TransferIdBytes& tid, const path& p);
  TResult<Out> finish_hash(Instant now, const TransferIdBytes& tid, HashOutcome outcome);
  TResult<Out> attach_source(Instant now, const TransferIdBytes& tid, const path& p);

  // Data.
  std::vector<TransferIdBytes> ready_to_send() const;
  TResult<DataRun> begin_data(const TransferIdBytes& tid);
  TResult<Out> finish_data(const ReadJob& job, fs::IoResult<std::vector<std::vector<std::uint8_t>>> result);
  TResult<Out> fail_data(const TransferIdBytes& tid, std::uint64_t seq);
  void end_data(const TransferIdBytes& tid, std::uint64_t seq);

  // Answers and control from the receiver.
  TResult<Out> on_ack(Instant now, std::string_view peer, StreamRoute stream, const TransferIdBytes& tid,
                      std::optional<std::uint64_t> offset);
  TResult<Out> on_ready(Instant now, std::string_view peer, const TransferIdBytes& tid);
  TResult<Out> on_fin(Instant now, std::string_view peer, const TransferIdBytes& tid);
  TResult<Out> on_pause(Instant now, std::string_view peer, std::optional<StreamRoute> stream,
                        const TransferIdBytes& tid);
  TResult<Out> on_cancel(Instant now, std::string_view peer, std::optional<StreamRoute> stream,
                         const TransferIdBytes& tid, std::uint32_t code);
  // An error on a stream not recorded yet is kept for `record_stream` while the peer has an offer
  // whose stream is not recorded: the peer's reply may overtake the hub's answer to the open.
  TResult<Out> on_stream_error(Instant now, std::string_view peer, StreamRoute stream, std::uint32_t code);
  // The open of offer `seq` failed; a later offer of the same transfer is left alone.
  TResult<void> open_failed(const TransferIdBytes& tid, std::uint64_t seq, bool ignore);
  TResult<Status> status(std::string_view peer, const TransferIdBytes& tid);

  // The local user.
  TResult<Out> user_pause(Instant now, const TransferIdBytes& tid);
  TResult<Out> user_resume(Instant now, const TransferIdBytes& tid);
  TResult<Out> user_cancel(Instant now, const TransferIdBytes& tid);

  // Sessions, resynchronisation, restart, retention, the periodic duty, listing.
  void on_session_up(std::string_view peer, std::uint64_t session, SessionLimits limits);
  TResult<void> on_session_down(std::string_view peer, std::uint64_t session, const std::vector<TransferIdBytes>& tids);
  // `now` is the start of the new session: the repeated offers' unanswered time runs from it.
  TResult<ResyncPlan> resync_plan(Instant now, std::string_view peer, const std::set<TransferIdBytes>& known);
  TResult<Out> on_resynced(Instant now, std::string_view peer);
  // Removes what earlier work left for the peer's next session and leaves nothing behind.
  Out take_pending() {
    Out out = std::move(pending_);
    pending_ = Out{};
    return out;
  }
  TResult<Out> recover();
  TResult<void> retention();
  TResult<Out> poll(Instant now);
  // True when `poll` has nothing to look at: no offer or run is open and no peer waits out a
  // back-off.
  bool idle() const;
  TResult<std::vector<Outgoing>> page(const rows::PageQuery& q);
  TResult<std::vector<Outgoing>> list_active();
  TResult<std::uint64_t> count_active();
  TResult<std::optional<Outgoing>> row(const TransferIdBytes& tid);

  // The stream the hub opened for offer `seq`, and binding; a bound entry is never rebound, and a
  // later offer of the same transfer is not bound to it. A stream error kept for the stream is
  // handled now.
  TResult<void> record_stream(StreamRoute stream, const TransferIdBytes& tid, std::uint64_t seq);
  const Active* active(const TransferIdBytes& tid) const;
  const PeerQueue* queue(std::string_view peer) const;

 private:
  struct Prepared {
    Outgoing row;
    HashJob job;
  };
  TResult<Prepared> prepare_file(std::string_view peer, const path& p);
  // `Durable::No`: the commit does not wait for the disk; only for a change that a power
  // failure may take back at no cost (progress, a finished hash).
  enum class Durable : bool { No, Yes };
  TResult<void> save(Outgoing& r, Durable durable = Durable::Yes);
  TResult<void> delete_row(const TransferIdBytes& tid);
  std::optional<SessionLimits> session_limits_of(std::string_view peer) const;
  bool source_unavailable(const Outgoing& r);
  TResult<void> pump(Instant now, std::string_view peer, bool include_receiver_paused, Out& out);
  TResult<bool> revalidate(Outgoing r, Out& out, std::vector<weftline_protocol::message::TransferCancel>* cancels);
  TResult<void> offer(Outgoing r, bool resume, Instant now, Out& out);
  void bind_stream(StreamRoute stream, const TransferIdBytes& tid);
  void bind_stream(StreamRoute stream, const TransferIdBytes& tid, std::string_view peer);
  TResult<void> stream_failed(Instant now, std::string_view peer, StreamRoute stream, std::uint32_t code);
  void keep_early_error(Instant now, std::string_view peer, StreamRoute stream, std::uint32_t code);
  // How many of the peer's offers wait for their stream to be recorded.
  std::size_t offers_waiting(std::string_view peer) const;
  // Drops the kept stream errors of peers that have no offer waiting for its stream any more.
  void forget_early_errors();
  void drop_active(const TransferIdBytes& tid);
  enum class Taken : std::uint8_t { Current, Older, Missing };
  Taken take_offered(std::string_view peer, const TransferIdBytes& tid);
  void back_off(std::string_view peer, Instant now, bool escalate);
  void reset_backoff(std::string_view peer);
  TResult<Out> deliver_data(const TransferIdBytes& tid, StreamRoute stream, std::uint64_t start,
                            fs::IoResult<std::vector<std::vector<std::uint8_t>>> chunks, Instant now);
  TResult<void> replace_changed(Outgoing r, StreamRoute stream, Instant now, Out& out);
  bool source_matches(const Outgoing& r, std::shared_ptr<fs::FsFile>* keep);

  Shared shared_;
  Limits lim_;
  Out pending_;
  std::optional<path> source_root_;
  std::map<std::string, std::vector<std::pair<std::uint64_t, SessionLimits>>, std::less<>> sessions_;
  std::map<TransferIdBytes, Active> active_;
  std::map<StreamRoute, TransferIdBytes> by_stream_;
  struct EarlyError {
    std::string peer;
    std::uint32_t code = 0;
    Instant at{};
  };
  std::map<StreamRoute, EarlyError> early_errors_;
  std::map<std::string, PeerQueue, std::less<>> queues_;
  std::set<TransferIdBytes> replaced_;
  std::uint64_t offer_seq_ = 0;
  bool volatile_sources_ = false;
  Instant last_now_{};
};

}  // namespace weftline_core::transfer::sender
