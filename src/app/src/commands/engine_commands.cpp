// Starting the engine in the application, and the device reset with its preview.
#include <array>

#include "commands/arguments.hpp"
#include "commands/bodies.hpp"
#include "quillmar_desktop/engine_bridge/value_forms.hpp"
#include "quillmar_desktop/error_objects.hpp"
#include "weftline_async/blocking.hpp"

namespace quillmar_desktop::commands::bodies {

namespace {

namespace model = engine_bridge::model;
namespace reset = weftline_core::reset;

// An absent text becomes an explicit null, so the key is still present in the object.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string_view form_name(bool keep_identity) {
  return model::name(keep_identity ? model::ResetForm::KeepIdentity : model::ResetForm::Full);
}

// Compares exact texts; an unknown or empty status falls through to `Other` and is not treated as
// an error.
std::string_view peer_status(const std::string& status) {
  if (status == "trusted") return model::name(model::PreviewPeerStatus::Trusted);
  if (status == "revoked") return model::name(model::PreviewPeerStatus::Revoked);
  if (status == "needs_repair") return model::name(model::PreviewPeerStatus::NeedsRepair);
  return model::name(model::PreviewPeerStatus::Other);
}

// Builds the preview with the same set of keys each time; whatever is unknown or absent is written
// as null and not left out.
Json preview_json(const reset::ResetPreview& p) {
  // Indexed by the numeric value of `p.db`, so the order of these texts must follow that enum. The
  // modulo keeps the index within the six entries: 1 reads `valid`, and 6 would wrap round to
  // `missing`.
  static constexpr std::array<std::string_view, 6> kDb{"missing", "valid", "torn", "damaged", "foreign", "newer"};
  Json j = Json::object();
  j["form"] = form_name(p.confirmation.keep_identity);
  j["store"] = p.store == reset::StoreKind::File ? "file" : "os";
  j["deviceName"] = opt_text(p.device_name);
  j["fingerprint"] = opt_text(p.fingerprint);
  j["canKeepIdentity"] = p.can_keep_identity;
  j["db"] = kDb[static_cast<std::size_t>(p.db) % kDb.size()];
  // The cast carries the number over from one enum to the other, so both must list their values in
  // the same order. The same holds for the refusal's kind further down.
  j["keyCheck"] = model::name(static_cast<model::KeyCheck>(p.key_check));
  j["keyFileNextToOsStore"] = p.key_file_next_to_os_store;
  j["keyFileFingerprint"] = opt_text(p.key_file_fingerprint);
  // The peers and the unfinished transfers come from one reading of the device's data; when
  // that could not be read, neither is known.
  if (p.unfinished_transfers) {
    // An empty array here means that the data was read and holds no peers, which is different from
    // the null of the other branch.
    Json peers = Json::array();
    for (const auto& peer : p.peers) {
      Json entry = Json::object();
      // An alias wins over the peer's own display name whenever one is set, even if it is an empty
      // text.
      entry["name"] = peer.alias.value_or(peer.display_name);
      entry["status"] = peer_status(peer.status);
      peers.push_back(std::move(entry));
    }
    j["peers"] = std::move(peers);
    j["unfinishedTransfers"] = *p.unfinished_transfers;
  } else {
    j["peers"] = nullptr;
    j["unfinishedTransfers"] = nullptr;
  }
  j["onlyDefaultIncomingSearched"] = p.only_default_incoming_searched;
  j["refusal"] = p.refusal ? Json(model::name(static_cast<model::ResetRefusal>(p.refusal->kind))) : Json(nullptr);
  return j;
}

Json report_json(const reset::ResetOutcome& r) {
  Json left = Json::array();
  // Paths go in as their native bytes; invalid UTF-8 among them is replaced only when `deliver`
  // writes the JSON.
  for (const auto& path : r.part_files_left) left.push_back(path.native());
  Json j = Json::object();
  j["form"] = form_name(r.keep_identity);
  j["nothingToRemove"] = r.nothing_to_remove;
  j["partFilesLeft"] = std::move(left);
  j["onlyDefaultIncomingSearched"] = r.only_default_incoming_searched;
  j["keptFingerprint"] = opt_text(r.kept_fingerprint);
  return j;
}

}  // namespace

// Shows the two kinds of refusal the bodies here share: a bridge that is not registered gives the
// machinery's text, while an error reported by the engine gives an error object. Success carries
// no value, so it answers null.
awaitable<Answer> engine_start_here(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto request = (*bridge)->start_here();
  auto reply = co_await std::move(request);
  if (!reply) co_return refuse(error_object(reply.error()));
  co_return null_answer();
}

// Asks the bridge for a preview of the chosen form. A reset that would be refused still answers as
// a success, with the reason under `refusal`; only a failed request becomes an error object.
awaitable<Answer> device_reset_preview(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto keep_identity = c.required("keepIdentity", read_bool);
  if (!keep_identity) co_return std::unexpected(std::move(keep_identity.error()));
  auto request = (*bridge)->reset_preview(*keep_identity);
  auto reply = co_await std::move(request);
  if (!reply) co_return refuse(error_object(reply.error()));
  co_return preview_json(*reply);
}

// Every state and argument is checked before the reset is requested, so a missing update notice or
// a bad `keepIdentity` refuses while the device is still untouched.
awaitable<Answer> device_reset(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto notice = c.state(c.app().notice, "updateNotice");
  if (!notice) co_return std::unexpected(std::move(notice.error()));
  auto keep_identity = c.required("keepIdentity", read_bool);
  if (!keep_identity) co_return std::unexpected(std::move(keep_identity.error()));
  auto request = (*bridge)->reset(*keep_identity);
  auto reply = co_await std::move(request);
  if (!reply) co_return refuse(error_object(reply.error()));
  // The device is reset whatever becomes of the update notice's own fresh start.
  auto store = *notice;
  // Runs on the blocking pool to keep file work off the executor; the lambda holds its own
  // `shared_ptr`, so the notice lives until the call is done. The returned result is dropped on
  // purpose, as the reset has already happened.
  auto restart = weftline_async::spawn_blocking(c.app().blocking, [store] { return store->after_device_reset(); });
  (void)co_await std::move(restart);
  // Reports the outcome of the engine's reset, read from the reply kept across the second wait.
  co_return report_json(*reply);
}

}  // namespace quillmar_desktop::commands::bodies
