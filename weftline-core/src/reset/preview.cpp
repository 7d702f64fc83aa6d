#include <fmt/format.h>

#include "reset/paths.hpp"
#include "reset/survey.hpp"
#include "weftline_core/db/state_db.hpp"
#include "weftline_core/keystore/file_key_store.hpp"
#include "weftline_crypto/column.hpp"
#include "weftline_crypto/identity.hpp"

namespace weftline_core::reset {

namespace {

std::string_view entry_word(EntryState s) {
  switch (s) {
    case EntryState::Missing: return "missing";
    case EntryState::Malformed: return "malformed";
    case EntryState::NotReadable: return "not readable";
    case EntryState::Present: break;
  }
  return "present";
}

std::string fingerprint_of(const keystore::Key32& identity) {
  return weftline_crypto::identity::StaticKeypair::from_private(identity.bytes()).fingerprint();
}

KeyCheck check_key(const detail::Survey& s) {
  if (!s.scan || !s.scan->key_check_value || !s.state_key.value) return KeyCheck::Unknown;
  auto plain = weftline_crypto::column::open(s.state_key.value->bytes(), "meta", "value", "state_key_check",
                                             *s.scan->key_check_value);
  if (!plain) return KeyCheck::DoesNotVerify;
  const bool same = std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()) ==
                    db::state_key_check_text;
  return same ? KeyCheck::Verifies : KeyCheck::DoesNotVerify;  // the plaintext wipes itself
}

void copy_scan(ResetPreview& out, const std::optional<detail::DbScan>& scan) {
  if (!scan) return;
  out.device_name = scan->display_name;
  out.peers = scan->peers;
  out.unfinished_transfers = scan->unfinished_transfers;
}

}  // namespace

std::string Refusal::message() const {
  switch (kind) {
    case Kind::KeyStoreUnreachable:
      return fmt::format(
          "the key store cannot be reached ({}); nothing was changed. Start inside the user's session or unlock the "
          "key store, and try again",
          detail);
    case Kind::ForeignDatabase:
      return fmt::format("{} is not an quillmar database ({}); nothing was changed. Move the file away",
                         detail::display(db_path), reason);
    case Kind::IdentityNotUsable:
      return fmt::format(
          "the identity entry is {}, so the identity cannot be kept; nothing was changed. Run the full reset (without "
          "--keep-identity)",
          entry_word(entry));
    case Kind::KeyFileNextToOsStore:
      return "the state directory holds a key file (keys.cbor) but the OS key store is selected; this is most likely "
             "a device that uses the key file. Nothing was changed. Name the store: --keystore file resets the key "
             "file device, --keystore os resets the OS store (and removes the key file)";
    case Kind::OsEntriesWithoutState:
      return "the OS key store holds an entry but the state directory has no state.db: this may be the wrong "
             "directory, and the OS entries are shared by every state directory of this user. Nothing was changed. "
             "Name the store with --keystore os to reset it anyway";
  }
  return {};
}

std::string ResetError::message() const {
  switch (kind_) {
    case Kind::Locked: return "another engine instance owns the state directory";
    case Kind::Refused: return refusal_->message();
    case Kind::NotConfirmed: return "the reset was not confirmed for this device and form; nothing was changed";
    case Kind::Unfinished:
      return fmt::format(
          "the reset did not finish: {}; the device refuses to start until the reset has been run again", detail_);
    case Kind::State: return state_->message();
    case Kind::SimulatedCrash: return "simulated crash";
  }
  return {};
}

std::expected<ResetPreview, ResetError> preview(const ResetOptions& options) {
  ResetPreview out;
  out.confirmation = detail::confirmation_of(options);
  out.store = detail::store_kind_of(options);

  auto s = detail::survey(options);
  if (!s) {
    if (s.error().kind() != ResetError::Kind::Refused) return std::unexpected(std::move(s.error()));
    // The store could not be surveyed: report the refusal with what the directory shows.
    auto classified = detail::classify_db(options.state_dir);
    out.db = classified ? classified->state : DbState::Damaged;
    const auto scan = detail::scan_for(out.db, options.state_dir);
    copy_scan(out, scan);
    out.only_default_incoming_searched = !scan;
    out.refusal = *s.error().refusal();
    return out;
  }

  const auto plan =
      detail::plan_removal(options.state_dir, options.empty_transfer_folders, s->os_selected, s->scan);
  copy_scan(out, s->scan);
  out.db = s->db;
  out.can_keep_identity = s->identity.state == EntryState::Present;
  if (s->identity.value) out.fingerprint = fingerprint_of(*s->identity.value);
  out.key_file_next_to_os_store = s->os_selected && s->key_file_present;
  if (out.key_file_next_to_os_store) {
    if (auto contents = keystore::read_key_file(options.state_dir / keystore::kKeyFileName); contents && *contents) {
      out.key_file_fingerprint = fingerprint_of((*contents)->identity);
    }
  }
  out.key_check = check_key(*s);
  out.only_default_incoming_searched = plan.only_default_incoming_searched;

  if (s->refusal) {
    out.refusal = s->refusal;
    return out;
  }
  if (!options.keep_identity) {
    const bool identity_there = s->identity.state != EntryState::Missing;
    const bool state_key_there = s->state_key.state != EntryState::Missing;
    if (s->kind == StoreKind::File) {
      if (identity_there || state_key_there) out.key_store_entries.push_back("keys.cbor");
    } else {
      if (identity_there) out.key_store_entries.push_back("identity");
      if (state_key_there) out.key_store_entries.push_back("state-key");
    }
  }
  for (const auto* list : {&plan.key_files, &plan.leftovers, &plan.part_files, &plan.database, &plan.database_companions}) {
    out.files.insert(out.files.end(), list->begin(), list->end());
  }
  out.folder_contents = plan.folder_contents.size();
  return out;
}

}  // namespace weftline_core::reset
