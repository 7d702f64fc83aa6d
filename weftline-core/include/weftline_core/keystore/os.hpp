// The OS key store: the identity and the state key as two items of the user's credential
// store (on Linux the Secret Service), and the start-up choice between it and the key file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "weftline_core/keystore/key_store.hpp"
#include "weftline_core/keystore/wait_clock.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::keystore::os {

// The service attribute of both items; never changes once devices keep keys under it.
inline constexpr std::string_view kServiceId = "app.quillmar.engine";
inline constexpr std::string_view kIdentityAccount = "identity";
inline constexpr std::string_view kStateKeyAccount = "state-key";

// A failure of the credential store, with the text the user sees.
struct CredentialError {
  enum class Kind : std::uint8_t {
    NoEntry,          // "No matching credential found"
    BadEncoding,      // "Password data is not valid UTF-8"
    BadDataFormat,    // "Secret data is malformed: {}"
    Ambiguous,        // "Entry is matched by {} credentials: {}"
    PlatformFailure,  // "Platform failure: {}"
    NoStorageAccess,  // "Couldn't access platform storage: {}"
    Invalid,          // "Value of '{}' is invalid: {}"
  };
  Kind kind;
  std::string text;
  // Ambiguous: one handle per matching item, each deletable by itself.
  std::vector<std::string> matches;

  static CredentialError no_entry();
  static CredentialError platform(std::string_view detail);
  static CredentialError no_access(std::string_view detail);
  static CredentialError ambiguous(std::vector<std::string> matches);
};

// The user's credential store: generic-password items found by service and account.
class CredentialStore {
 public:
  struct Entry {
    std::string service;
    std::string account;
  };

  virtual ~CredentialStore() = default;
  virtual std::expected<Entry, CredentialError> entry(std::string_view service, std::string_view account);
  // Adds the item, or replaces its text when it exists.
  virtual std::expected<void, CredentialError> set_password(const Entry& entry,
                                                            const weftline_protocol::secret::SecretString& text) = 0;
  virtual std::expected<weftline_protocol::secret::SecretString, CredentialError> get_password(const Entry& entry) = 0;
  virtual std::expected<void, CredentialError> delete_credential(const Entry& entry) = 0;
  // Deletes one item of an Ambiguous answer.
  virtual std::expected<void, CredentialError> delete_match(const std::string& match) = 0;

  // Changes through any key store on this credential store run one after another.
  const std::shared_ptr<std::mutex>& mutation_lock() const { return mutation_lock_; }

 private:
  std::shared_ptr<std::mutex> mutation_lock_ = std::make_shared<std::mutex>();
};

// The Secret Service of the user's session (libsecret); one per process.
std::shared_ptr<CredentialStore> secret_service_store();

using CredentialStoreMaker = std::function<std::shared_ptr<CredentialStore>()>;

class OsKeyStore final : public keystore::KeyStore {
 public:
  explicit OsKeyStore(std::shared_ptr<CredentialStore> store);
  // On the user's Secret Service; touches no item.
  static std::shared_ptr<OsKeyStore> system();

  std::expected<std::optional<keystore::Key32>, error::StateError> read(keystore::KeyEntry entry) override;
  std::expected<void, error::StateError> create_both(const keystore::Key32& identity,
                                                     const keystore::Key32& state_key) override;
  std::expected<void, error::StateError> create_entry(keystore::KeyEntry entry, const keystore::Key32& value) override;
  std::expected<void, error::StateError> delete_all() override;
  std::expected<void, error::StateError> replace_state_key(const keystore::Key32& state_key) override;
  bool is_os_store() const override { return true; }

 private:
  std::expected<CredentialStore::Entry, error::StateError> entry_for(keystore::KeyEntry entry);
  std::expected<void, error::StateError> write_entry(keystore::KeyEntry entry, const keystore::Key32& value);
  std::expected<void, error::StateError> delete_entry(keystore::KeyEntry entry);

  std::shared_ptr<CredentialStore> store_;
};

inline constexpr std::chrono::seconds kProbeLimit{5};

struct SelectOptions {
  CredentialStoreMaker make_store = secret_service_store;
  keystore::WaitClock::duration probe_limit = kProbeLimit;
  std::shared_ptr<keystore::WaitClock> clock = keystore::WaitClock::system();
};

// Chooses the key store of an engine start: the key file when it is wanted, otherwise the OS
// key store after a probe that may take at most the probe limit.
std::expected<std::shared_ptr<keystore::KeyStore>, error::StateError> select(bool file_wanted,
                                                                             const std::filesystem::path& state_dir);
std::expected<std::shared_ptr<keystore::KeyStore>, error::StateError> select_with(
    bool file_wanted, const std::filesystem::path& state_dir, const SelectOptions& options);

// What a probe of the OS key store found.
struct Probe {
  enum class Outcome : std::uint8_t {
    Store,       // the store answered a read (with or without a value)
    Failed,      // the read failed: `error` (`store` is the store that failed)
    NoAnswer,    // nothing within the limit, or the probe ended without an answer
    NotStarted,  // the probe thread could not be started: `error`
  };
  Outcome outcome;
  std::shared_ptr<keystore::KeyStore> store;
  std::optional<error::StateError> error;
};

// Builds the OS key store and reads its identity on a detached thread, waiting at most
// `limit`; a late answer is dropped. Shared with the device reset.
Probe probe_os_store(const CredentialStoreMaker& make_store, keystore::WaitClock& clock,
                     keystore::WaitClock::duration limit);

// KeyStoreUnreachable with the hint that fits: the key file for a headless start without a
// state, the user's session for a device that has one.
error::StateError unreachable_with_hint(const error::StateError& error, bool state_missing);

}  // namespace weftline_core::keystore::os
