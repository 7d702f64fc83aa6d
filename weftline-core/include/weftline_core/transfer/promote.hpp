// Moving a received file to its final name: its length and digest are checked, it is renamed
// without ever replacing an existing file (copied first onto another volume), and the new
// directory entry is made durable.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "weftline_core/transfer/error.hpp"
#include "weftline_core/transfer/fs.hpp"
#include "weftline_core/transfer/model.hpp"
#include "weftline_core/transfer/rehash.hpp"

namespace weftline_core::transfer::promote {

using std::filesystem::path;

struct PromoteOutcome {
  enum class Kind : std::uint8_t { Promoted, Exists, HashMismatch, InjectedCrash, Io } kind = Kind::Io;
  path final_path;                                              // Promoted
  model::CrashPoint point = model::CrashPoint::PromotionStart;  // InjectedCrash
  IoError io;                                                   // Io
};

struct PromotionJob {
  std::string peer_id;
  model::TransferIdBytes transfer_id{};
  path dir;
  std::string name;
  std::optional<path> part_path;
  std::shared_ptr<model::CrashHook> crash;
  std::shared_ptr<fs::Fs> fs;
  model::PartIdBytes part_id{};
  std::uint64_t size = 0;
  model::Digest expected{};
  std::shared_ptr<rehash::ResumeHash> resume_hash;
  std::uint32_t collision_index = 0;
  bool keep_copy = false;  // a complete copy from an earlier attempt may be reused
  std::optional<model::Digest> verified;
  detail::RenameStrategy strategy = detail::RenameStrategy::Exclusive;

  // A digest the caller computed, or the I/O error of computing it.
  using Precomputed = std::optional<std::expected<fs::HashedFile, IoError>>;

  path final_path() const;
  TResult<PromoteOutcome> run_inner(const Precomputed& pre = std::nullopt);
  static PromoteOutcome outcome(TResult<PromoteOutcome> r);
  PromoteOutcome run() { return outcome(run_inner()); }
};

}  // namespace weftline_core::transfer::promote
