/*
 * Turns the engine snapshot and the views inside it into JSON, and holds the small helpers that go
 * with that. Enum values become fixed strings through the name overloads, which the to_json
 * functions use directly or, for optionals, through opt_name. The to_json for EngineSnapshot is
 * the outermost one: it calls the overloads for failures, peers, relays and pairings and nests
 * their results. dump then makes text of a finished tree. The snapshot's revision is handled apart
 * from its content, so that a reset does not start the count again.
 */
#include "quillmar_desktop/engine_bridge/model.hpp"

#include <array>

namespace quillmar_desktop::engine_bridge::model {

namespace {

// The enum's numeric value is the index, so each table must list its strings in the order of the
// enumerators. A value past the end gives an empty view instead of a read out of bounds, and a
// negative one becomes a huge index and ends the same way. With the three Phase names, value 1
// gives "running" and value 3 gives "". Returning a view from a temporary array is sound here
// because the views point at string literals, which outlive it.
template <typename E, std::size_t N>
std::string_view pick(E v, const std::array<std::string_view, N>& names) noexcept {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view{};
}

template <typename T>
Json opt_text(const std::optional<T>& v) {
  if (!v) return nullptr;
  return Json(*v);
}

// The overload of name is chosen by the enum type. For an enum declared in another namespace,
// argument-dependent lookup does not search this one, so its overload must be declared before this
// template, not merely before the call that uses it.
template <typename E>
Json opt_name(const std::optional<E>& v) {
  if (!v) return nullptr;
  return Json(name(*v));
}

}  // namespace

// Every field goes back to its default except the revision, which is saved first because the
// assignment would overwrite it. A snapshot at revision 41 is still at 41 afterwards: the reset is
// not counted as a change here, so a caller that wants it counted also calls raise_revision.
void reset_to_starting_form(EngineSnapshot& s) {
  const auto revision = s.revision;
  s = EngineSnapshot{};
  s.revision = revision;
}

// The count stops at the largest 64-bit value instead of wrapping to 0, so a later snapshot never
// carries a smaller revision than an earlier one.
void raise_revision(EngineSnapshot& s) noexcept {
  if (s.revision != std::numeric_limits<std::uint64_t>::max()) ++s.revision;
}

std::string_view name(Phase v) noexcept {
  return pick(v, std::array<std::string_view, 3>{"starting", "running", "failed"});
}
std::string_view name(Mode v) noexcept { return pick(v, std::array<std::string_view, 2>{"embedded", "attached"}); }
std::string_view name(Connection v) noexcept {
  return pick(v, std::array<std::string_view, 2>{"connected", "reconnecting"});
}
std::string_view name(FailureKind v) noexcept {
  return pick(v, std::array<std::string_view, 9>{"stateLocked", "alreadyRunning", "ipcVersion", "endpointNotOwned",
                                                 "engineUnavailable", "configInvalid", "keyStoreUnreachable",
                                                 "storageFailure", "startFailed"});
}
std::string_view name(ClipboardDirection v) noexcept {
  return pick(v, std::array<std::string_view, 4>{"both", "sendOnly", "receiveOnly", "off"});
}
std::string_view name(RelaySummary v) noexcept {
  return pick(v, std::array<std::string_view, 3>{"notConfigured", "disconnected", "connected"});
}
std::string_view name(ipc::PeerStatus v) noexcept {
  return pick(v, std::array<std::string_view, 3>{"trusted", "revoked", "needsRepair"});
}
std::string_view name(ipc::LinkState v) noexcept {
  return pick(v, std::array<std::string_view, 4>{"offline", "connecting", "direct", "relay"});
}
std::string_view name(ipc::AcceptMode v) noexcept {
  return pick(v, std::array<std::string_view, 3>{"ask", "auto", "deny"});
}
std::string_view name(ipc::Platform v) noexcept {
  return pick(v, std::array<std::string_view, 8>{"unknown", "linux", "windows", "macos", "android", "ios", "web",
                                                 "androidtv"});
}
// Some of these strings also occur in the PairRelayClass table but at other positions:
// "tokenRefused" is 2 here and 3 there. The numeric values of the two enums therefore cannot be
// exchanged, although their names look alike.
std::string_view name(ipc::RelayFailReason v) noexcept {
  return pick(v, std::array<std::string_view, 4>{"unreachable", "tlsFailure", "tokenRefused", "relayError"});
}
std::string_view name(ipc::ProvisionState v) noexcept {
  return pick(v, std::array<std::string_view, 6>{"ok", "renewing", "rateLimited", "issuanceOff", "failed", "busy"});
}
std::string_view name(ipc::Condition v) noexcept {
  return pick(v, std::array<std::string_view, 3>{"keyStoreUnreachable", "storageFailure", "clipboardBackendFailed"});
}
std::string_view name(ipc::ClipboardMode v) noexcept {
  return pick(v, std::array<std::string_view, 3>{"none", "eventDriven", "polling"});
}
std::string_view name(ipc::ClipboardReason v) noexcept {
  return pick(v, std::array<std::string_view, 4>{"noBackend", "noSession", "unsupportedSession", "backendError"});
}
std::string_view name(ipc::PairingRole v) noexcept {
  return pick(v, std::array<std::string_view, 2>{"inviter", "joiner"});
}
std::string_view name(ipc::PairingState v) noexcept {
  return pick(v, std::array<std::string_view, 5>{"waiting", "dialing", "bound", "sas", "confirmed"});
}
std::string_view name(ipc::PairRelayClass v) noexcept {
  return pick(v, std::array<std::string_view, 7>{"notFound", "unreachable", "tlsFailure", "tokenRefused",
                                                 "relayError", "timeout", "handshake"});
}

// The recovery string comes from the engine library's recovery_key and not from a table in this
// file, so a new recovery value needs no change here.
Json to_json(const Failure& f) {
  Json j = Json::object();
  j["kind"] = name(f.kind);
  j["code"] = f.code;
  j["detail"] = opt_text(f.detail);
  j["recovery"] = f.recovery ? Json(weftline_core::engine::recovery_key(*f.recovery)) : Json(nullptr);
  j["resetCandidate"] = f.reset_candidate;
  return j;
}

// The policy is built as an object of its own and moved in under "policy". Its two byte limits are
// optional and come out as null when unset, which a reader must keep apart from a limit of 0.
Json to_json(const PeerView& p) {
  Json policy = Json::object();
  policy["acceptMode"] = name(p.policy.accept_mode);
  policy["maxFileSize"] = opt_text(p.policy.max_file_size);
  policy["maxIncompleteBytes"] = opt_text(p.policy.max_incomplete_bytes);
  policy["maxPendingTransfers"] = p.policy.max_pending_transfers;
  policy["clipSend"] = p.policy.clip_send;
  policy["clipReceive"] = p.policy.clip_receive;

  Json j = Json::object();
  j["peerId"] = p.peer_id;
  j["name"] = p.name;
  j["state"] = name(p.state);
  j["link"] = name(p.link);
  j["lastSeenAt"] = opt_text(p.last_seen_at);
  j["clipboard"] = name(p.clipboard);
  j["fingerprint"] = p.fingerprint;
  j["pairedAt"] = p.paired_at;
  j["policy"] = std::move(policy);
  j["deviceName"] = opt_text(p.device_name);
  j["alias"] = opt_text(p.alias);
  j["platform"] = opt_name(p.platform);
  return j;
}

Json to_json(const RelayView& r) {
  Json j = Json::object();
  j["url"] = r.url;
  j["shared"] = r.shared;
  j["connected"] = r.connected;
  j["suppliedBy"] = opt_text(r.supplied_by);
  j["reason"] = opt_name(r.reason);
  j["provision"] = opt_name(r.provision);
  return j;
}

Json to_json(const PairingView& p) {
  Json j = Json::object();
  j["handle"] = p.handle;
  j["role"] = name(p.role);
  j["state"] = name(p.state);
  j["expiresAt"] = opt_text(p.expires_at);
  j["decisionDeadline"] = opt_text(p.decision_deadline);
  j["sas"] = opt_text(p.sas);
  j["remoteFingerprint"] = opt_text(p.remote_fingerprint);
  j["remoteName"] = opt_text(p.remote_name);
  // Unlike the optional fields above, this key is left out when there is no value, so a reader has
  // to test for the key and not for null.
  if (p.relay_class) j["relayClass"] = name(*p.relay_class);
  return j;
}

// Sections that may be missing as a whole (failure, own, clipboard, settings) are written as null,
// so their keys are there in each snapshot. The lists start as Json::array() because a default
// Json is null: with no entries they come out as [] and can be looped over without a check.
Json to_json(const EngineSnapshot& s) {
  Json j = Json::object();
  j["revision"] = s.revision;
  j["phase"] = name(s.phase);
  j["mode"] = opt_name(s.mode);
  j["connection"] = name(s.connection);
  j["reconnectAttempt"] = s.reconnect_attempt;
  j["failure"] = s.failure ? to_json(*s.failure) : Json(nullptr);
  j["platform"] = s.platform;
  j["inAppUpdate"] = s.in_app_update;
  if (s.own) {
    Json own = Json::object();
    own["name"] = s.own->name;
    own["peerId"] = s.own->peer_id;
    own["fingerprint"] = opt_text(s.own->fingerprint);
    own["listen"] = opt_text(s.own->listen);
    j["own"] = std::move(own);
  } else {
    j["own"] = nullptr;
  }
  j["engineVersion"] = opt_text(s.engine_version);
  Json peers = Json::array();
  for (const auto& p : s.peers) peers.push_back(to_json(p));
  j["peers"] = std::move(peers);
  j["relay"] = name(s.relay);
  Json relays = Json::array();
  for (const auto& r : s.relays) relays.push_back(to_json(r));
  j["relays"] = std::move(relays);
  Json conditions = Json::array();
  for (const auto c : s.conditions) conditions.push_back(name(c));
  j["conditions"] = std::move(conditions);
  if (s.clipboard) {
    Json c = Json::object();
    c["mode"] = name(s.clipboard->mode);
    c["apply"] = s.clipboard->apply;
    c["reason"] = opt_name(s.clipboard->reason);
    c["concealed"] = opt_text(s.clipboard->concealed);
    j["clipboard"] = std::move(c);
  } else {
    j["clipboard"] = nullptr;
  }
  if (s.settings) {
    const auto& v = *s.settings;
    Json c = Json::object();
    c["clipboardSync"] = v.clipboard_sync;
    c["maxClipboardSize"] = v.max_clipboard_size;
    c["showSourceDevice"] = v.show_source_device;
    c["deliverLatestOnReconnect"] = v.deliver_latest_on_reconnect;
    c["minFreeSpaceMargin"] = v.min_free_space_margin;
    c["incomingDir"] = opt_text(v.incoming_dir);
    c["incomingDirFixed"] = v.incoming_dir_fixed;
    j["settings"] = std::move(c);
  } else {
    j["settings"] = nullptr;
  }
  j["activeTransfers"] = s.active_transfers;
  Json pairings = Json::array();
  for (const auto& p : s.pairings) pairings.push_back(to_json(p));
  j["pairings"] = std::move(pairings);
  return j;
}

// Invalid UTF-8 in a string would normally make the library throw; the replace handler puts U+FFFD
// in its place, so one bad device name does not cost the whole snapshot. Whatever else is thrown,
// such as a failed allocation, becomes nullopt, which the noexcept needs. An indent of -1 gives
// compact output on one line, and the false leaves non-ASCII characters as UTF-8.
std::optional<std::string> dump(const Json& j) noexcept {
  try {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return std::nullopt;
  }
}

// Writes two lowercase digits for each byte, high half first, so a 16-byte handle gives 32
// characters and an empty span gives an empty string. Byte 0xa7 splits into 10 and 7 and becomes
// "a7"; 0x05 keeps its leading zero as "05".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace quillmar_desktop::engine_bridge::model
