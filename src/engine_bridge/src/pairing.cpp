/*
 * Carries out one pairing request by calling the engine through its client, and draws an
 * invitation link as a QR code. handle_request tests the kinds of request in turn and answers with
 * a value or a PairingCommandError. Invite and CopyLink share the kept invitation: Invite stores
 * the link there and returns only the QR picture and a handle, and CopyLink later finds the link
 * again by that handle. CopyLink also needs the engine object itself, since it writes to that
 * engine's clipboard directly and not through the client.
 */
#include "quillmar_desktop/engine_bridge/pairing.hpp"

#include <fmt/format.h>
#include <qrcodegen/qrcodegen.hpp>

#include <iterator>

#include "quillmar_desktop/engine_bridge/conversions.hpp"
#include "weftline_core/clipboard/engine.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/pairing_mgr.hpp"

namespace quillmar_desktop::engine_bridge::pairing {

namespace {

namespace asio = boost::asio;
using weftline_core::ipc::client::Method;
using weftline_core::ipc::client::RpcError;
using weftline_protocol::cbor::Value;
using weftline_protocol::ipc::MapEntries;

// Only an error the engine itself reported keeps its code. Other client errors become a default
// PairingCommandError, the same one that handle_request returns for an answer it cannot read.
PairingCommandError mapped(const RpcError& e) {
  if (const auto* engine = std::get_if<RpcError::Engine>(&e.kind))
    return PairingCommandError{PairingCommandError::Kind::Engine, model::error_code_text(engine->code)};
  return PairingCommandError{};
}

PairingReply fail(PairingCommandError e) { return PairingReply(std::unexpected(std::move(e))); }

// Every byte string and text inside a map is wiped before it goes.
void wipe_all(MapEntries& entries) {
  for (auto& e : entries) e.value.wipe();
}

}  // namespace

// The result is an SVG path in units of one module, with the width of the symbol beside it and no
// quiet zone, so whoever draws it has to add the margin. It is nullopt when the text is too long
// for the largest symbol at medium error correction.
std::optional<QrCode> qr_path(const weftline_protocol::secret::SecretString& link) {
  using qrcodegen::QrSegment;
  // The segment is chosen as encodeText chooses it, but from the holder's own text: encodeText
  // wants a copy to terminate and copies a byte segment's text again, and neither is wiped.
  const char* text = link.data();  // std::string keeps its text terminated
  std::vector<QrSegment> segments;
  // The pointer from data() is valid for an empty link too, but no segment is made for one.
  if (!link.empty()) {
    if (QrSegment::isNumeric(text)) {
      segments.push_back(QrSegment::makeNumeric(text));
    } else if (QrSegment::isAlphanumeric(text)) {
      segments.push_back(QrSegment::makeAlphanumeric(text));
    } else {
      // makeBytes packs the bytes into a bit buffer of the segment's own, so this copy can be
      // wiped as soon as the segment exists.
      std::vector<std::uint8_t> bytes(link.view().begin(), link.view().end());
      segments.push_back(QrSegment::makeBytes(bytes));
      weftline_protocol::secret::wipe(bytes);
    }
  }
  try {
    const auto code = qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM);
    QrCode out;
    out.size = static_cast<std::uint32_t>(code.getSize());
    const int n = code.getSize();
    for (int y = 0; y < n; ++y) {
      // The loop header has no step because both branches advance x: a light module moves it by
      // one, a dark run by its whole width.
      for (int x = 0; x < n;) {
        if (!code.getModule(x, y)) {
          ++x;
          continue;
        }
        int w = 0;
        while (x + w < n && code.getModule(x + w, y)) ++w;
        // One rectangle is written for each horizontal dark run, not for each module, which keeps
        // the path short. Seven dark modules from x 0 in row 0 give "M0 0h7v1h-7z", and the scan
        // goes on at x 7. The width is at least 1, since the module at x is known to be dark.
        fmt::format_to(std::back_inserter(out.path), "M{} {}h{}v1h-{}z", x, y, w, w);
        x += w;
      }
    }
    return out;
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  }
}

// The request is taken by value and lives in the coroutine frame, so the pointers from get_if stay
// valid across each co_await. client and kept are references and must outlive the coroutine.
asio::awaitable<PairingReply> handle_request(PairingRequest request, weftline_core::ipc::client::Client& client,
                                             std::optional<KeptInvitation>& kept,
                                             std::optional<weftline_core::engine::Engine> engine) {
  const bool embedded = engine.has_value();
  if (auto* invite = std::get_if<pairing::Invite>(&request)) {
    MapEntries params;
    // An unset choice sends no key 2 at all, which is a different message from sending false.
    if (invite->use_relay) params.push_back({2, Value::boolean(*invite->use_relay)});
    auto call = client.call_with_result(Method::PairInvite, std::move(params));
    auto answer = co_await std::move(call);
    if (!answer) co_return fail(mapped(answer.error()));
    auto result = weftline_core::ipc::client::InviteResult::from_value(std::move(*answer));
    if (!result) co_return fail(PairingCommandError{});
    weftline_protocol::secret::SecretString link(std::move(result->link));
    auto qr = qr_path(link);
    // By now the engine has opened the invitation. If its link cannot be drawn, nobody could use
    // it, so it is cancelled before the failure is returned. The outcome of the cancel is ignored
    // because the reply is an error either way.
    if (!qr) {
      auto cancel = client.pair_cancel(result->handle);
      (void)co_await std::move(cancel);
      co_return fail(PairingCommandError{});
    }
    bool can_copy = false;
    if (embedded) {
      auto status_call = client.status();
      auto status = co_await std::move(status_call);
      // This stays false for an attached engine, when the status call fails, or when there is no
      // clipboard information. Comparing with true means that an unset concealed value does not
      // pass.
      can_copy = status && status->clipboard && status->clipboard->apply && status->clipboard->concealed == true;
    }
    // Only one invitation is kept. It is replaced this late so that a failed Invite leaves the
    // earlier one in place, and after qr_path, which reads the link that is moved away here.
    kept.reset();
    kept.emplace(KeptInvitation{std::move(link), result->handle});
    Invitation out;
    out.handle = model::hex(result->handle.bytes);
    out.expires_at = result->expires_at;
    out.qr = QrImage{qr->size, std::move(qr->path)};
    out.can_copy = can_copy;
    out.relay_class = result->relay_class;
    co_return PairingAnswer{std::move(out)};
  }
  if (auto* join = std::get_if<pairing::Join>(&request)) {
    MapEntries params;
    params.push_back({1, Value::text(std::string(join->link.view()))});
    auto call = client.call_with_result(Method::PairJoin, std::move(params));
    auto answer = co_await std::move(call);
    if (!answer) co_return fail(mapped(answer.error()));
    auto* map = answer->as_map();
    std::optional<std::string> handle;
    if (map) {
      for (const auto& e : *map) {
        const auto* bytes = e.value.as_bytes();
        // The handle counts only as exactly 16 bytes under key 1. It has to be turned into hex
        // before wipe_all clears the value it is read from.
        if (e.key == 1 && bytes && bytes->size() == 16) handle = model::hex(*bytes);
      }
      wipe_all(*map);
    }
    if (!handle) co_return fail(PairingCommandError{});
    co_return PairingAnswer{std::move(*handle)};
  }
  if (auto* confirm = std::get_if<pairing::Confirm>(&request)) {
    MapEntries params;
    params.push_back({1, Value::bytes(std::span<const std::uint8_t>(confirm->handle.bytes))});
    // A refusal is sent the same way as an acceptance, with false under key 2, so an empty answer
    // means that the decision was delivered and not that the pairing was accepted.
    params.push_back({2, Value::boolean(confirm->accept)});
    auto call = client.call(Method::PairConfirm, std::move(params));
    auto answer = co_await std::move(call);
    if (!answer) co_return fail(mapped(answer.error()));
    co_return PairingAnswer{};
  }
  // The kept link is not dropped here; CopyLink asks the engine whether the invitation is still
  // open each time.
  if (auto* cancel = std::get_if<pairing::Cancel>(&request)) {
    auto call = client.pair_cancel(cancel->handle);
    auto answer = co_await std::move(call);
    if (!answer) co_return fail(mapped(answer.error()));
    co_return PairingAnswer{};
  }
  if (auto* policy = std::get_if<pairing::SetPolicy>(&request)) {
    // The policy goes out whole, with no reading of the current one, so the request must carry the
    // wanted value for each field and not just those that changed.
    ipc::PeerPolicy p;
    p.accept_mode = policy->change.accept_mode;
    p.max_file_size = policy->change.max_file_size;
    p.max_incomplete_bytes = policy->change.max_incomplete_bytes;
    p.max_pending_transfers = policy->change.max_pending_transfers;
    p.clip_send = policy->change.clip_send;
    p.clip_receive = policy->change.clip_receive;
    MapEntries params;
    params.push_back({1, Value::text(std::move(policy->peer_id))});
    params.push_back({2, p.to_value()});
    auto call = client.call(Method::PeerSetPolicy, std::move(params));
    auto answer = co_await std::move(call);
    if (!answer) co_return fail(mapped(answer.error()));
    co_return PairingAnswer{};
  }
  // CopyLink: the kept link goes privately to the system clipboard of the engine in this
  // application, for as long as its invitation can still take a pairing.
  const auto unavailable = [] { return fail(PairingCommandError{PairingCommandError::Kind::CopyUnavailable, {}}); };
  // The branches above have returned for the other kinds of request. A new kind needs its own
  // branch before this line, or std::get throws.
  const auto& copy = std::get<pairing::CopyLink>(request);
  // The handle is compared because a later Invite replaces the kept link: a request made for the
  // earlier invitation must not copy the newer link.
  if (!engine || !kept || kept->handle != copy.handle) co_return unavailable();
  const auto inner = engine->inner();
  const auto& handle = copy.handle.bytes;
  if (inner->daemon || !inner->pairings || !inner->pairings->is_open_invitation(handle)) co_return unavailable();
  auto clipboard = inner->clipboard ? inner->clipboard->handle() : std::nullopt;
  if (!clipboard) co_return unavailable();
  // The write gets a copy of the link, so the kept one remains for another CopyLink. The handle
  // goes with it so that withdraw_private can name the same copy later.
  auto write = clipboard->write_private_for_pairing(weftline_protocol::secret::SecretString(kept->link.view()), handle);
  const bool written = co_await std::move(write);
  if (!written) co_return unavailable();
  // The invitation may have closed while the copy was written: then the copy goes at once.
  if (!inner->pairings->is_open_invitation(handle)) {
    auto withdraw = clipboard->withdraw_private(handle);
    co_await std::move(withdraw);
  }
  co_return PairingAnswer{};
}

}  // namespace quillmar_desktop::engine_bridge::pairing
