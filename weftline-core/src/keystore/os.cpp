#include "weftline_core/keystore/os.hpp"

#include <sys/stat.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "keystore/one_shot.hpp"
#include "weftline_core/keystore/file_key_store.hpp"
#include "error/io_error.hpp"
#include "weftline_log/log.hpp"

namespace weftline_core::keystore::os {

using error::StateError;

using keystore::Key32;
using keystore::KeyEntry;
using weftline_protocol::secret::SecretString;
using weftline_protocol::secret::wipe_memory;

namespace {

constexpr std::string_view kLogTarget = "weftline_core::keystore_os";
constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are not accepted
}

// The 32 bytes from exactly 64 lower-case hexadecimal digits.
std::optional<Key32> decode_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Key32 out;
  auto bytes = out.mutable_bytes();
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

SecretString encode_hex(const Key32& value) {
  std::array<char, 64> buffer;
  for (std::size_t i = 0; i < 32; ++i) {
    buffer[2 * i] = kHexDigits[value.bytes()[i] >> 4];
    buffer[2 * i + 1] = kHexDigits[value.bytes()[i] & 0x0F];
  }
  SecretString out(std::string_view(buffer.data(), buffer.size()));
  wipe_memory(buffer.data(), buffer.size());
  return out;
}

std::string_view account_of(KeyEntry entry) {
  return entry == KeyEntry::Identity ? kIdentityAccount : kStateKeyAccount;
}

}  // namespace

CredentialError CredentialError::no_entry() { return {Kind::NoEntry, "No matching credential found", {}}; }
CredentialError CredentialError::platform(std::string_view detail) {
  return {Kind::PlatformFailure, fmt::format("Platform failure: {}", detail), {}};
}
CredentialError CredentialError::no_access(std::string_view detail) {
  return {Kind::NoStorageAccess, fmt::format("Couldn't access platform storage: {}", detail), {}};
}
CredentialError CredentialError::ambiguous(std::vector<std::string> matches) {
  std::string list;
  for (const auto& m : matches) list += (list.empty() ? "" : ", ") + m;
  return {Kind::Ambiguous, fmt::format("Entry is matched by {} credentials: {}", matches.size(), list),
          std::move(matches)};
}

std::expected<CredentialStore::Entry, CredentialError> CredentialStore::entry(std::string_view service,
                                                                             std::string_view account) {
  for (auto [name, value] : {std::pair{"service", service}, std::pair{"account", account}}) {
    if (value.empty()) {
      return std::unexpected(CredentialError{CredentialError::Kind::Invalid,
                                             fmt::format("Value of '{}' is invalid: it is empty", name), {}});
    }
  }
  return Entry{std::string(service), std::string(account)};
}

OsKeyStore::OsKeyStore(std::shared_ptr<CredentialStore> store)
    : KeyStore(store->mutation_lock()), store_(std::move(store)) {}

std::shared_ptr<OsKeyStore> OsKeyStore::system() { return std::make_shared<OsKeyStore>(secret_service_store()); }

std::expected<CredentialStore::Entry, StateError> OsKeyStore::entry_for(KeyEntry entry) {
  auto made = store_->entry(kServiceId, account_of(entry));
  if (!made) return std::unexpected(StateError::key_store_unreachable(std::move(made.error().text)));
  return std::move(*made);
}

std::expected<std::optional<Key32>, StateError> OsKeyStore::read(KeyEntry entry) {
  auto handle = entry_for(entry);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto text = store_->get_password(*handle);
  if (text) {
    auto value = decode_hex(text->view());
    text->drop();
    if (!value) return std::unexpected(StateError::entry_malformed());
    return std::optional<Key32>(std::move(*value));
  }
  switch (text.error().kind) {
    case CredentialError::Kind::NoEntry:
      return std::optional<Key32>();
    case CredentialError::Kind::BadEncoding:
    case CredentialError::Kind::BadDataFormat:
    case CredentialError::Kind::Ambiguous:
      return std::unexpected(StateError::entry_malformed());
    default:
      return std::unexpected(StateError::key_store_unreachable(std::move(text.error().text)));
  }
}

std::expected<void, StateError> OsKeyStore::write_entry(KeyEntry entry, const Key32& value) {
  const SecretString hex = encode_hex(value);
  auto handle = entry_for(entry);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto set = store_->set_password(*handle, hex);
  if (!set) return std::unexpected(StateError::key_store_unreachable(std::move(set.error().text)));
  return {};
}

std::expected<void, StateError> OsKeyStore::delete_entry(KeyEntry entry) {
  auto handle = entry_for(entry);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto deleted = store_->delete_credential(*handle);
  if (deleted || deleted.error().kind == CredentialError::Kind::NoEntry) return {};
  if (deleted.error().kind != CredentialError::Kind::Ambiguous) {
    return std::unexpected(StateError::key_store_unreachable(std::move(deleted.error().text)));
  }
  for (const auto& match : deleted.error().matches) {
    auto one = store_->delete_match(match);
    if (!one && one.error().kind != CredentialError::Kind::NoEntry) {
      return std::unexpected(StateError::key_store_unreachable(std::move(one.error().text)));
    }
  }
  return {};
}

std::expected<void, StateError> OsKeyStore::create_both(const Key32& identity, const Key32& state_key) {
  if (auto r = write_entry(KeyEntry::Identity, identity); !r) return r;
  if (auto r = write_entry(KeyEntry::StateKey, state_key); !r) {
    // Take the identity back, so that the store holds both entries or neither.
    if (auto handle = entry_for(KeyEntry::Identity)) (void)store_->delete_credential(*handle);
    return r;
  }
  return {};
}

std::expected<void, StateError> OsKeyStore::create_entry(KeyEntry entry, const Key32& value) {
  auto existing = read(entry);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::unexpected(StateError::key_store_inconsistent());
  return write_entry(entry, value);
}

std::expected<void, StateError> OsKeyStore::delete_all() {
  if (auto r = delete_entry(KeyEntry::Identity); !r) return r;
  return delete_entry(KeyEntry::StateKey);
}

std::expected<void, StateError> OsKeyStore::replace_state_key(const Key32& state_key) {
  return write_entry(KeyEntry::StateKey, state_key);
}

Probe probe_os_store(const CredentialStoreMaker& make_store, keystore::WaitClock& clock,
                     keystore::WaitClock::duration limit) {
  // The deadline is taken before the thread starts, so a test that sees the call arrive
  // knows the deadline is set.
  keystore::WaitClock::time_point deadline;
  const bool bounded = keystore::deadline_after(clock, limit, deadline);
  auto slot = std::make_shared<keystore::detail::OneShot<Probe>>();
  try {
    std::thread([slot, make_store] {
      try {
        auto store = std::make_shared<OsKeyStore>(make_store());
        auto identity = store->read(KeyEntry::Identity);  // a value read is wiped on release
        if (identity) {
          slot->send(Probe{Probe::Outcome::Store, std::move(store), std::nullopt});
        } else {
          slot->send(Probe{Probe::Outcome::Failed, std::move(store), std::move(identity.error())});
        }
      } catch (...) {
        // The slot closes without an answer.
      }
      slot->close();
    }).detach();
  } catch (const std::system_error& e) {
    return Probe{Probe::Outcome::NotStarted, nullptr, error::io_error(e.code().value())};
  }
  auto answer = slot->receive(clock, bounded ? std::optional(deadline) : std::nullopt);
  if (!answer) return Probe{Probe::Outcome::NoAnswer, nullptr, std::nullopt};
  return std::move(*answer);
}

error::StateError unreachable_with_hint(const StateError& error, bool state_missing) {
  std::string text =
      error.kind() == StateError::Kind::KeyStoreUnreachable ? *error.owned_text() : error.message();
  text += state_missing ? "; for headless use set QUILLMAR_KEY_STORE=file" : "; start inside the user's session";
  return StateError::key_store_unreachable(std::move(text));
}

std::expected<std::shared_ptr<keystore::KeyStore>, StateError> select(bool file_wanted,
                                                                      const std::filesystem::path& state_dir) {
  return select_with(file_wanted, state_dir, SelectOptions{});
}

std::expected<std::shared_ptr<keystore::KeyStore>, StateError> select_with(bool file_wanted,
                                                                           const std::filesystem::path& state_dir,
                                                                           const SelectOptions& options) {
  if (file_wanted) {
    weftline_log::info(kLogTarget, "key store selected", {{"store", "file"}});
    return std::make_shared<keystore::FileKeyStore>(state_dir / keystore::kKeyFileName);
  }
  struct stat st {};
  const bool state_missing = ::stat((state_dir / "state.db").c_str(), &st) != 0;
  auto probe = probe_os_store(options.make_store, *options.clock, options.probe_limit);
  switch (probe.outcome) {
    case Probe::Outcome::Store:
      weftline_log::info(kLogTarget, "key store selected", {{"store", "os"}});
      return std::move(probe.store);
    case Probe::Outcome::NoAnswer:
      return std::unexpected(
          unreachable_with_hint(StateError::key_store_unreachable("no answer within 5 seconds"), state_missing));
    case Probe::Outcome::NotStarted:
      return std::unexpected(std::move(*probe.error));
    case Probe::Outcome::Failed:
      break;
  }
  if (probe.error->kind() == StateError::Kind::EntryMalformed) return std::unexpected(std::move(*probe.error));
  return std::unexpected(unreachable_with_hint(*probe.error, state_missing));
}

}  // namespace weftline_core::keystore::os
