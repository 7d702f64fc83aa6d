// The receiving side of file transfers: admission of offers, the hidden partial file with
// durable checkpoints, verification and promotion, control, recovery and retention. A plain
// synchronous object: the transfer engine calls it under its transfer lock and carries out the
// `Out` each operation answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "weftline_core/transfer/beside.hpp"
#include "weftline_core/transfer/error.hpp"
#include "weftline_core/transfer/fs.hpp"
#include "weftline_core/transfer/model.hpp"
#include "weftline_core/transfer/out.hpp"
#include "weftline_core/transfer/promote.hpp"
#include "weftline_core/transfer/rehash.hpp"
#include "weftline_core/transfer/rows.hpp"
#include "weftline_core/transfer/shared.hpp"
#include "weftline_crypto/hash.hpp"

namespace weftline_core::transfer::receiver {

using model::Incoming;
using model::Instant;
using model::SessionLimits;
using model::TransferIdBytes;
using std::filesystem::path;

// The receiver's limits and periods; tests may shrink them.
struct Limits {
  std::uint64_t checkpoint_bytes = 8'388'607;  // a checkpoint once more than this is unsynced
  std::chrono::nanoseconds unsynced_wait = std::chrono::seconds(2);
  std::chrono::nanoseconds rehash_delay = std::chrono::seconds(10);
  std::int64_t pending_offer_ms = 86'400'000;
  std::uint64_t keep_completed = 10'000;
  std::uint64_t keep_failed = 1'000;
  std::int64_t terminal_room = 1'000;
  std::uint32_t max_collision_index = 10'000;
  std::int64_t placeholder_slack_ms = 3'000;
};

struct Rules {
  path incoming_dir;
  std::uint64_t free_space_margin = 1'073'741'824;
};

// One transfer's data stream.
struct Active {
  std::optional<model::StreamRoute> route;
  std::optional<std::uint64_t> owner_session;
  bool checkpoint_in_flight = false;
  std::uint64_t checkpoint_offset = 0;
  path part_path;
  std::optional<std::uint32_t> pending_cancel;
  std::optional<Instant> unsynced_since;
  std::optional<Instant> rehash_due;
  std::optional<weftline_crypto::hash::Blake3Hasher> hasher;
  // Shared with a chunk's write, which runs without the receiver lock.
  std::shared_ptr<fs::FsFile> file;
  bool writing = false;  // a chunk's write is out, holding the running hash
  std::uint64_t file_size = 0;
  std::uint64_t next_offset = 0;
  std::uint64_t durable_offset = 0;
  std::uint64_t unsynced_bytes = 0;
  std::shared_ptr<rehash::ResumeHash> rehash;
  std::uint64_t window = 0;
  std::uint64_t serial = 0;
  std::uint32_t chunk_size = 0;
  bool data_done = false;
  bool part_recorded = false;
};

enum class CheckpointResult : std::uint8_t { Done, Io, Crash };
struct CheckpointOutcome {
  CheckpointResult result = CheckpointResult::Done;
  IoError io;
  model::CrashPoint point = model::CrashPoint::BeforeAckPersistence;
  static CheckpointOutcome of(const TResult<void>& r);
};

// One received chunk's write, taken out of the receiver lock: on a busy disk a write can
// wait hundreds of ms for write-back, and every other receiver step would wait with it.
// `begin_data` checks the chunk and lends the stream's file and running hash; `run` writes
// and hashes without the lock; `end_data` takes the outcome back under the lock.
struct ChunkWrite {
  std::pair<std::string, TransferIdBytes> key;
  std::uint64_t serial = 0;
  std::uint64_t session = 0;
  std::uint32_t stream = 0;
  std::uint64_t offset = 0;
  weftline_protocol::message::TransferData data;
  std::shared_ptr<fs::FsFile> file;
  std::optional<weftline_crypto::hash::Blake3Hasher> hasher;
  std::shared_ptr<BesideWorker> beside;  // hashes a large chunk while it is written
  fs::IoResult<std::size_t> written = 0;

  void run();
};

struct DataStep {
  Out out;
  std::optional<ChunkWrite> write;
};

// Counts of final file names in the incoming directory (last component as raw bytes).
using NameCounts = std::map<std::string, std::uint64_t>;

struct Status {
  std::uint8_t code = 0;  // 0 unknown, else the state's value + 1
  std::uint64_t offset = 0;
};

class Receiver {
 public:
  using Key = std::pair<std::string, TransferIdBytes>;

  Receiver(Shared shared, Rules rules, std::shared_ptr<fs::FreeSpace> free_space, Limits limits = {});

  bool owns_received_files = false;

  // New rules count from the next operation; rows accepted earlier keep their destination.
  void set_rules(Rules rules) { rules_ = std::move(rules); }

  // Offers and acceptance.
  TResult<Out> on_open(Instant now, std::string_view peer, std::uint64_t session, std::uint32_t stream,
                       const weftline_protocol::message::TransferOpen& offer);
  TResult<Out> accept(std::string_view peer, const TransferIdBytes& tid, std::optional<path> destination);
  TResult<Out> recheck_space();

  // Data, checkpoints, end of data, promotion. `on_data` is `begin_data`, the write and
  // `end_data` in one go; the engine runs the write between two holds of its lock.
  TResult<Out> on_data(Instant now, std::uint64_t session, std::uint32_t stream,
                       weftline_protocol::message::TransferData data);
  TResult<DataStep> begin_data(std::uint64_t session, std::uint32_t stream,
                               weftline_protocol::message::TransferData data);
  TResult<Out> end_data(Instant now, ChunkWrite write);
  TResult<Out> on_fin(std::uint64_t session, std::uint32_t stream, const TransferIdBytes& tid);
  TResult<Out> finish_checkpoint(const CheckpointJob& job, const CheckpointOutcome& result);
  Out abort_checkpoint(const CheckpointJob& job);
  Out abort_stream(std::uint64_t session, std::uint32_t stream, std::optional<TransferIdBytes> tid);
  TResult<Out> finish_promotion(promote::PromotionJob job, promote::PromoteOutcome outcome);
  bool awaits_verification(std::string_view peer, const TransferIdBytes& tid);

  // Control, sessions, listing.
  TResult<std::optional<Incoming>> get(std::string_view peer, const TransferIdBytes& tid);
  TResult<std::vector<Incoming>> page(const rows::PageQuery& q);
  TResult<std::vector<Incoming>> list_active();
  TResult<std::uint64_t> count_active();
  TResult<Out> user_pause(std::string_view peer, const TransferIdBytes& tid);
  TResult<Out> user_resume(std::string_view peer, const TransferIdBytes& tid);
  TResult<Out> user_cancel(std::string_view peer, const TransferIdBytes& tid);
  TResult<Out> on_pause(std::string_view peer, std::optional<model::StreamRoute> on, const TransferIdBytes& tid);
  TResult<Out> on_cancel(std::string_view peer, std::optional<model::StreamRoute> on,
                         const weftline_protocol::message::TransferCancel& cancel);
  TResult<Status> status(std::string_view peer, const TransferIdBytes& tid);
  void on_session_up(std::uint64_t session, SessionLimits limits);
  TResult<Out> on_session_down(std::uint64_t session);
  TResult<std::vector<TransferIdBytes>> ready_for_resync(std::string_view peer,
                                                         const std::set<TransferIdBytes>& leave_out);
  TResult<Out> poll(Instant now);
  // True when `poll` has nothing to look at: no transfer has a stream.
  bool idle() const { return streams_.empty(); }

  // Recovery at engine start, and retention then and hourly.
  TResult<Out> recover();
  TResult<void> retention();

  // For tests and the engine: the stream state of a transfer.
  const Active* active(std::string_view peer, const TransferIdBytes& tid) const;

 private:
  TResult<std::optional<Incoming>> load_row(std::string_view peer, const TransferIdBytes& tid);
  TResult<void> save_row(const Incoming& row);
  SessionLimits limits_of(std::uint64_t session) const;
  std::uint64_t streams_on(std::uint64_t session) const;
  path destination_of(const Incoming& row) const;
  std::uint64_t resume_offset(const Incoming& row);
  bool space_for(const path& dir, std::uint64_t needed);
  void remove_active(const Key& key);

  TResult<Out> admit_new(Instant now, std::string_view peer, std::uint64_t session, std::uint32_t stream,
                         const weftline_protocol::message::TransferOpen& offer, const std::string& name,
                         const rows::IncomingPolicy& policy);
  TResult<Out> supersede(const Key& key, std::uint64_t session, std::uint32_t stream);
  TResult<Out> reoffer(Instant now, Incoming row, std::uint64_t session, std::uint32_t stream);
  TResult<Out> begin_stream(Instant now, Incoming row, std::uint64_t hint, std::uint64_t session,
                            std::uint32_t stream, std::uint64_t window);

  TResult<void> open_part(Active& a);
  TResult<Out> write_failed(const Key& key, std::uint64_t session, std::uint32_t stream, const TransferError& e);
  TResult<Out> request_checkpoint(const Key& key, std::uint64_t session, std::uint32_t stream);
  TResult<void> checkpoint_now(const Key& key);
  TResult<Out> pause_for_space(const Key& key, std::uint64_t session, std::uint32_t stream);
  TResult<void> end_transfer(const Key& key, model::InState state, std::uint32_t code);
  TResult<promote::PromotionJob> start_promotion(Incoming row, std::uint32_t index);
  TResult<void> stop_stream(const Key& key);
  TResult<bool> make_room();
  void start_rehash_when_due(Active& a, Instant now);
  Active* find_matching(const CheckpointJob& job);
  void keep_finished(const Incoming& row);

  std::optional<std::string> final_name_in_incoming(const Incoming& row);
  NameCounts count_final_names(const std::vector<Incoming>& rows);
  TResult<NameCounts> load_final_name_counts();
  TResult<void> discard_row(const Incoming& row, NameCounts& counts);
  bool is_own_placeholder(const Incoming& row, const path& p);
  TResult<void> complete_recovered(Incoming row, bool remove_part);
  TResult<void> fail_recovered(Incoming row, Out& out);
  TResult<void> restart_promotion(Incoming row, std::uint32_t index, Out& out);

  Shared shared_;
  Rules rules_;
  std::shared_ptr<fs::FreeSpace> free_space_;
  Limits lim_;
  std::map<std::uint64_t, SessionLimits> limits_;
  std::map<Key, Active> streams_;
  std::map<model::StreamRoute, Key> routes_;
  std::uint64_t next_serial_ = 0;
  // Hashes a received chunk while it is written; started at the first large chunk, lent to
  // one write at a time.
  std::shared_ptr<BesideWorker> beside_;
  bool beside_lent_ = false;
};

}  // namespace weftline_core::transfer::receiver
