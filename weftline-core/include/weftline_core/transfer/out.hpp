// What every receiver and sender operation answers: messages to send, events, sessions to
// close and jobs to run off the transfer lock. The transfer engine carries it out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "weftline_core/transfer/beside.hpp"
#include "weftline_core/transfer/error.hpp"
#include "weftline_core/transfer/fs.hpp"
#include "weftline_core/transfer/model.hpp"
#include "weftline_core/transfer/promote.hpp"
#include "weftline_core/transfer/shared.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_protocol/message.hpp"

namespace weftline_core::transfer {

namespace receiver {
// Makes a stream's written bytes durable off the lock; the result goes to
// Receiver::finish_checkpoint.
struct CheckpointJob {
  std::string peer_id;
  model::TransferIdBytes transfer_id{};
  std::uint64_t session = 0;
  std::uint32_t stream = 0;
  std::uint64_t serial = 0;
  std::uint64_t offset = 0;
  std::shared_ptr<fs::FsFile> file;                // a second handle on the staging file
  std::optional<std::filesystem::path> directory;  // synced too while the entry is new
  Shared shared;

  // The engine's runner: sync the file, then the directory, then the crash point.
  TResult<void> run() const;
};
}  // namespace receiver

namespace sender {
struct HashOutcome {
  struct Hashed {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    model::Digest digest{};
  };
  struct Failed {
    std::string text;
  };
  std::variant<Hashed, Failed> value;
};

struct HashJob {
  std::filesystem::path source;
  std::optional<std::filesystem::path> root;
  std::shared_ptr<fs::Fs> fs;
  model::TransferIdBytes transfer_id{};

  // Hashes the whole source in one go.
  HashOutcome run() const;
  // The same in slices, for a worker that asks Sender::awaits_hash between them.
  class Slices;
  // The judgement after hashing: the source must not have changed meanwhile.
  static HashOutcome verdict(fs::FsFile& file, std::uint64_t len_before, std::int64_t mtime_before,
                             const model::Digest& digest, std::uint64_t hashed);
};
// Open and measure, hash up to a budget at a time, then the verdict.
class HashJob::Slices {
 public:
  // `threads` read and hash a large file's aligned parts side by side (1: all in the caller).
  explicit Slices(const HashJob& job, std::size_t threads = 1);
  ~Slices();
  Slices(const Slices&) = delete;
  Slices& operator=(const Slices&) = delete;
  // Hashes up to `budget` more bytes; true once every byte is hashed or the job failed.
  bool step(std::uint64_t budget);
  HashOutcome finish();

  // The part a thread reads and hashes as one subtree of the hash: small enough that its buffer
  // stays in a core's cache from the read's copy to the hash.
  static constexpr std::size_t kPart = 256u << 10;
  // Parts per thread between two meetings of the threads.
  static constexpr std::size_t kRun = 32;

 private:
  bool parallel_step();

  std::size_t threads_ = 1;
  bool fed_in_line_ = false;
  std::vector<std::unique_ptr<BesideWorker>> workers_;
  std::vector<std::vector<std::uint8_t>> parts_;
  std::unique_ptr<fs::FsFile> file_;
  std::optional<std::string> failed_;
  std::uint64_t len_ = 0;
  std::int64_t mtime_ = 0;
  std::uint64_t done_ = 0;
  bool eof_ = false;
  std::vector<std::uint8_t> buf_;
  weftline_crypto::hash::Blake3Hasher hasher_;
};
}  // namespace sender

// An offer to be opened on a stream of its own. `seq` names the sender's offer, so that the
// stream the hub opens for it, or the open's failure, reaches that offer and not a later offer
// of the same transfer.
struct OfferOpen {
  std::string peer;
  weftline_protocol::message::TransferOpen open;
  std::uint64_t seq = 0;
};

struct Out {
  std::vector<model::Outbound> outbound;
  std::vector<model::TransferEvent> events;
  std::vector<model::SessionClose> closes;
  std::vector<promote::PromotionJob> promotions;
  std::vector<receiver::CheckpointJob> checkpoints;
  std::vector<sender::HashJob> hashes;
  std::vector<OfferOpen> offers;

  bool empty() const noexcept {
    return outbound.empty() && events.empty() && closes.empty() && promotions.empty() && checkpoints.empty() &&
           hashes.empty() && offers.empty();
  }
  // Appends each list of `other` after this one's.
  void merge(Out&& other);
  void control(std::string_view peer, weftline_protocol::message::Message m);
  void reply(std::uint64_t session, std::uint32_t stream, bool finish, weftline_protocol::message::Message m);
  void ack(std::uint64_t session, std::uint32_t stream, const model::TransferIdBytes& tid,
           std::optional<std::uint64_t> offset);
  void refuse_limits(std::uint64_t session, std::uint32_t stream);
  void cancel_on(std::uint64_t session, std::uint32_t stream, const model::TransferIdBytes& tid, std::uint32_t code);
};

}  // namespace weftline_core::transfer
