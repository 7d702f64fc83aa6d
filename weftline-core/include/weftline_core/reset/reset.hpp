// The device reset: takes one state directory back to a device that was never set up.
// `preview` reports what is there and what a reset would remove, changing nothing; `run`
// performs it, only for the confirmation the preview reported, under the engine lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "weftline_core/error/state_error.hpp"
#include "weftline_core/keystore/key_store.hpp"
#include "weftline_core/keystore/wait_clock.hpp"
#include "weftline_core/keystore/os.hpp"

namespace weftline_core::reset {

enum class StoreKind : std::uint8_t { Os = 0, File = 1, Host = 2 };

struct ResetOptions {
  std::filesystem::path state_dir;
  bool use_key_file = false;  // the key file store on keys.cbor in the state directory
  bool keep_identity = false;  // replace only the state key
  keystore::WaitClock::duration key_store_time_limit = std::chrono::seconds(5);
  std::shared_ptr<keystore::KeyStore> host_key_store;  // when set, used instead of the others
  bool os_store_named = false;  // the user named the OS store; disables the key-store refusals
  bool empty_transfer_folders = false;  // empty incoming/ and outgoing/ completely
  keystore::os::CredentialStoreMaker os_store_backend;  // empty: the Secret Service
  std::function<void()> before_changes;  // called once by run, before the first change
  std::function<bool(std::uint8_t step)> step_hook;  // true stops run there (SimulatedCrash)
  std::shared_ptr<keystore::WaitClock> clock = keystore::WaitClock::system();
};

struct ResetConfirmation {
  std::filesystem::path state_dir;
  bool keep_identity = false;
  bool os_store_named = false;  // counts as false for the file and host stores
  bool empty_transfer_folders = false;
  StoreKind store = StoreKind::Os;
};

enum class EntryState : std::uint8_t { Present = 0, Missing = 1, Malformed = 2, NotReadable = 3 };
enum class DbState : std::uint8_t { Missing = 0, Valid = 1, Torn = 2, Damaged = 3, Foreign = 4, Newer = 5 };
enum class KeyCheck : std::uint8_t { Verifies = 0, DoesNotVerify = 1, Unknown = 2 };

struct PeerSummary {
  std::string display_name;
  std::string status;
  std::optional<std::string> alias;
  friend bool operator==(const PeerSummary&, const PeerSummary&) = default;
};

// Why a reset is not offered.
struct Refusal {
  enum class Kind : std::uint8_t {
    KeyStoreUnreachable = 0,
    ForeignDatabase = 1,
    IdentityNotUsable = 2,
    KeyFileNextToOsStore = 3,
    OsEntriesWithoutState = 4,
  };
  Kind kind;
  std::string detail;               // KeyStoreUnreachable: the store's description
  std::filesystem::path db_path;    // ForeignDatabase
  std::string_view reason;          // ForeignDatabase: a fixed text
  EntryState entry = EntryState::Missing;  // IdentityNotUsable

  std::string message() const;
};

class ResetError {
 public:
  enum class Kind : std::uint8_t { Locked, Refused, NotConfirmed, Unfinished, State, SimulatedCrash };

  static ResetError locked() { return ResetError(Kind::Locked); }
  static ResetError refused(Refusal r) {
    ResetError e(Kind::Refused);
    e.refusal_ = std::move(r);
    return e;
  }
  static ResetError not_confirmed() { return ResetError(Kind::NotConfirmed); }
  static ResetError unfinished(std::string detail) {
    ResetError e(Kind::Unfinished);
    e.detail_ = std::move(detail);
    return e;
  }
  static ResetError state(error::StateError s) {
    ResetError e(Kind::State);
    e.state_ = std::move(s);
    return e;
  }
  static ResetError simulated_crash() { return ResetError(Kind::SimulatedCrash); }

  Kind kind() const noexcept { return kind_; }
  const Refusal* refusal() const noexcept { return refusal_ ? &*refusal_ : nullptr; }
  const error::StateError* state_error() const noexcept { return state_ ? &*state_ : nullptr; }
  const std::string& detail() const noexcept { return detail_; }
  std::string message() const;

 private:
  explicit ResetError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<Refusal> refusal_;
  std::optional<error::StateError> state_;
  std::string detail_;
};

struct ResetPreview {
  ResetConfirmation confirmation;
  StoreKind store = StoreKind::Os;
  std::optional<std::string> device_name;
  std::optional<std::string> fingerprint;
  bool can_keep_identity = false;
  DbState db = DbState::Missing;
  KeyCheck key_check = KeyCheck::Unknown;
  bool key_file_next_to_os_store = false;
  std::optional<std::string> key_file_fingerprint;
  std::vector<PeerSummary> peers;
  std::optional<std::uint64_t> unfinished_transfers;
  bool only_default_incoming_searched = false;
  std::optional<Refusal> refusal;
  std::vector<std::string> key_store_entries;
  std::vector<std::filesystem::path> files;
  std::size_t folder_contents = 0;
};

struct ResetOutcome {
  std::vector<std::string> removed;
  std::vector<std::filesystem::path> part_files_left;
  std::optional<std::string> kept_fingerprint;
  bool keep_identity = false;
  bool nothing_to_remove = false;
  bool only_default_incoming_searched = false;
};

// Both block (file system, key store, SQLite): call them from a blocking thread.
std::expected<ResetPreview, ResetError> preview(const ResetOptions& options);
std::expected<ResetOutcome, ResetError> run(const ResetOptions& options, const ResetConfirmation& confirmation);

}  // namespace weftline_core::reset
