// The one road from the user interface to the engine: typed requests on one channel, each
// with a one-shot reply, and the operations that send them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillmar_desktop/engine_bridge/activity.hpp"
#include "quillmar_desktop/engine_bridge/model.hpp"
#include "quillmar_desktop/transfer_ui/transfer_row.hpp"
#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/oneshot.hpp"
#include "weftline_core/reset/reset.hpp"
#include "weftline_protocol/secret.hpp"

namespace quillmar_desktop::engine_bridge {

namespace ipc = weftline_protocol::ipc;

// ---- reply errors ----

struct PairingCommandError {
  // The default kind is the one answer_unavailable gives this family, so a default-constructed
  // error already reads as "no engine serves this".
  enum class Kind : std::uint8_t { NotApplicable, CopyUnavailable, Engine };
  Kind kind = Kind::NotApplicable;
  std::string code;  // Engine
  friend bool operator==(const PairingCommandError&, const PairingCommandError&) = default;
};

struct TransferCommandError {
  enum class Kind : std::uint8_t { Unavailable, Refused, Invalid, Disconnected, Local };
  // Spelled out because the constructor below suppresses the implicit one; it yields Unavailable
  // with both texts empty.
  TransferCommandError() = default;
  TransferCommandError(Kind k, std::string c, std::string m = {})
      : kind(k), code(std::move(c)), message(std::move(m)) {}
  Kind kind = Kind::Unavailable;
  std::string code;     // Refused
  std::string message;  // Refused: the engine's own text, when it gave one
  friend bool operator==(const TransferCommandError&, const TransferCommandError&) = default;
};

struct TrustCommandError {
  enum class Kind : std::uint8_t { Unavailable, Refused, BadToken, Disconnected };
  Kind kind = Kind::Unavailable;
  std::string code;  // Refused
  friend bool operator==(const TrustCommandError&, const TrustCommandError&) = default;
};

struct ClipboardCommandError {
  enum class Kind : std::uint8_t { Unavailable, NotFound, Invalid, Refused, Disconnected };
  Kind kind = Kind::Unavailable;
  std::string code;  // Refused
  friend bool operator==(const ClipboardCommandError&, const ClipboardCommandError&) = default;
};

struct ResetCommandError {
  enum class Kind : std::uint8_t { NotApplicable, Failed };
  Kind kind = Kind::NotApplicable;
  std::string code;  // Failed
  std::string message;
  // False unless set, so an error built without this knowledge never claims that the device was
  // left as it was.
  bool unchanged = false;
  friend bool operator==(const ResetCommandError&, const ResetCommandError&) = default;
};

struct StartHereError {
  enum class Kind : std::uint8_t { NotApplicable, Failed };
  Kind kind = Kind::NotApplicable;
  // Stays empty for NotApplicable; read it only after checking the kind.
  std::optional<model::Failure> failure;  // Failed
  friend bool operator==(const StartHereError&, const StartHereError&) = default;
};

// ---- families ----

// Each member: none leaves that part of the peer's policy as it is.
struct PolicyChange {
  std::optional<ipc::AcceptMode> accept_mode;
  // An empty optional here means "leave as it is", whereas in model::PolicyView an empty
  // max_file_size means "no limit". Copying a view's member straight into a change would therefore
  // turn "no limit" into "unchanged".
  std::optional<ipc::ByteLimit> max_file_size;
  std::optional<ipc::ByteLimit> max_incomplete_bytes;
  std::optional<std::uint32_t> max_pending_transfers;
  // Three states: true and false set the permission, none leaves it alone. Test for presence
  // first, since a set false is a real change.
  std::optional<bool> clip_send;
  std::optional<bool> clip_receive;
  friend bool operator==(const PolicyChange&, const PolicyChange&) = default;
};

namespace pairing {
struct SetPolicy {
  std::string peer_id;
  PolicyChange change;
};
struct Invite {
  // None differs from false: the caller then states no choice about the relay.
  std::optional<bool> use_relay;
};
struct Join {
  weftline_protocol::secret::SecretString link;
};
struct Confirm {
  ipc::PairingHandle handle;
  bool accept = false;
};
struct Cancel {
  ipc::PairingHandle handle;
};
// Names the invitation by its handle alone. The link is held on the bridge's side in
// KeptInvitation and is not part of the Invitation answer, so the user interface never has to
// supply it.
struct CopyLink {
  ipc::PairingHandle handle;
};
}  // namespace pairing
using PairingRequest = std::variant<pairing::SetPolicy, pairing::Invite, pairing::Join, pairing::Confirm,
                                    pairing::Cancel, pairing::CopyLink>;

struct QrImage {
  // Counts the code's own modules only, as the path has no quiet zone; whoever draws it adds the
  // margin. A QR code has 17 + 4 × version modules per side, so this runs from 21 at version 1 to
  // 177 at version 40.
  std::uint32_t size = 0;  // modules per side
  std::string path;        // SVG path data
};
struct Invitation {
  std::string handle;
  std::uint64_t expires_at = 0;
  QrImage qr;
  // Starts false, so copying is offered only when the answer says so outright. A CopyLink can
  // still fail with CopyUnavailable.
  bool can_copy = false;
  std::optional<ipc::PairRelayClass> relay_class;
};
using PairingAnswer = std::variant<std::monostate, Invitation, std::string /* a joined pairing's handle */>;
using PairingReply = std::expected<PairingAnswer, PairingCommandError>;

namespace transfers {
struct List {
  std::optional<ipc::Direction> direction;
  std::optional<std::string> peer_id;
  bool include_terminal = false;
  // Raw bytes, while TransferPageAnswer::next is hexadecimal text: a caller decodes it before
  // asking for the following page, "0aff" becoming the two bytes 0x0a and 0xff.
  std::optional<std::vector<std::uint8_t>> cursor;
};
struct Send {
  std::string peer_id;
  std::filesystem::path path;
};
struct Accept {
  std::string peer_id;
  ipc::TransferId transfer_id;
  std::optional<std::filesystem::path> destination;
};
enum class Action : std::uint8_t { Cancel, Pause, Resume };
struct Control {
  std::string peer_id;
  ipc::TransferId transfer_id;
  // Sent along with the peer and the transfer id to say which way the transfer runs; Accept needs
  // no such member because offers are incoming.
  ipc::Direction direction = ipc::Direction::Incoming;
  // A Control built without naming an action cancels the transfer, so set this member every time.
  Action action = Action::Cancel;
};
struct Reveal {
  std::string peer_id;
  ipc::TransferId transfer_id;
};
// Carries no data; being the active alternative of TransferRequest is the whole message.
struct DefaultDestination {};
}  // namespace transfers
using TransferRequest = std::variant<transfers::List, transfers::Send, transfers::Accept, transfers::Control,
                                     transfers::Reveal, transfers::DefaultDestination>;

struct TransferPageAnswer {
  std::vector<transfer_ui::TransferRow> rows;
  std::optional<std::string> next;  // lowercase hexadecimal
};
struct PathAnswer {
  std::string path;
};
// Unlike PathAnswer it may hold no path, and being a type of its own it stays distinguishable in
// the TransferAnswer variant.
struct DestinationAnswer {
  std::optional<std::string> path;
};
using TransferAnswer = std::variant<std::monostate, TransferPageAnswer, PathAnswer, DestinationAnswer>;
using TransferReply = std::expected<TransferAnswer, TransferCommandError>;

namespace trust {
struct Rename {
  std::string peer_id;
  std::string alias;
};
struct Revoke {
  std::string peer_id;
};
// On success the status is refreshed and reported before the reply goes, so a caller that reads
// the snapshot after the reply does not read one from before the refresh.
struct SetDisplayName {
  std::string name;
};
struct RelayAdd {
  std::string url;
  weftline_protocol::secret::SecretBytes token;
  bool shared = false;
};
struct RelayRemove {
  std::string url;
};
}  // namespace trust
using TrustRequest = std::variant<trust::Rename, trust::Revoke, trust::SetDisplayName, trust::RelayAdd,
                                  trust::RelayRemove>;
using TrustReply = std::expected<void, TrustCommandError>;

struct ProvisionAnswer {
  // Travels on the success side of ProvisionReply: even Unsupported is an answer, and
  // TrustCommandError is left for requests that got none.
  ipc::ProvisionOutcome outcome = ipc::ProvisionOutcome::Unsupported;
  std::optional<model::RelayView> relay;
};
using ProvisionReply = std::expected<ProvisionAnswer, TrustCommandError>;

namespace clipboard {
struct Get {
  std::optional<std::array<std::uint8_t, 16>> event_id;
};
// Only the members that are set ask for a change. A clipboard_sync of false switches syncing off,
// while none does not mention it.
struct SettingsPatch {
  std::optional<bool> clipboard_sync;
  std::optional<std::uint64_t> max_clipboard_size;
  std::optional<bool> show_source_device;
  std::optional<bool> deliver_latest_on_reconnect;
  std::optional<std::uint64_t> min_free_space_margin;
  std::optional<std::filesystem::path> incoming_dir;
};
struct SetSettings {
  SettingsPatch patch;
};
// Names no target value, so two of these in a row cancel out; use SetSettings to reach a definite
// state.
struct ToggleClipboardSync {};
struct SendCurrent {
  std::vector<std::string> targets;
};
}  // namespace clipboard
using ClipboardRequest =
    std::variant<clipboard::Get, clipboard::SetSettings, clipboard::ToggleClipboardSync, clipboard::SendCurrent>;

// ClipboardAnswer wraps this in an optional, so "no item" can be a successful answer, distinct
// from the NotFound error.
struct ClipboardItem {
  weftline_protocol::secret::SecretString text;
  std::string from;  // empty when the engine names no sender
  std::uint64_t received_at = 0;
  std::string event_id;
};
struct SendCurrentAnswer {
  // The engine's outcome kind, except that a "sent" that reached nobody reads 2 when some
  // peers were refused and 4 when none were named.
  std::uint8_t outcome = 0;
  std::optional<std::uint32_t> size;
  // Read together with the outcome: a "sent" with this list empty reads 2 if not_sent_to holds a
  // peer, and 4 if that list is empty too.
  std::vector<std::string> sent_to;
  std::vector<std::string> not_sent_to;
};
using ClipboardAnswer = std::variant<std::monostate, std::optional<ClipboardItem>, SendCurrentAnswer>;
using ClipboardReply = std::expected<ClipboardAnswer, ClipboardCommandError>;

using ResetPreviewReply = std::expected<weftline_core::reset::ResetPreview, ResetCommandError>;
using ResetReply = std::expected<weftline_core::reset::ResetOutcome, ResetCommandError>;
using StartHereReply = std::expected<void, StartHereError>;

template <class T>
using ReplyTo = weftline_async::OneshotSender<T>;

namespace request {
// The outer variant fixes the type of the reply, the inner one the operation. The reply sender
// moves with the request, so whoever holds the request owes the answer.
struct Pairing {
  PairingRequest request;
  ReplyTo<PairingReply> reply;
};
// Has no reply, so the sender cannot learn from it whether a new start followed.
struct Retry {};
struct StartHere {
  ReplyTo<StartHereReply> reply;
};
struct Shutdown {
  // The value says nothing; its arrival does. The request loop hands this sender on in
  // LoopOutcome::exit_reply, and the host answers it before host::run returns.
  ReplyTo<std::monostate> reply;
};
struct ResetPreview {
  bool keep_identity = false;
  ReplyTo<ResetPreviewReply> reply;
};
// Carries no confirmation: that comes from an earlier ResetPreview and leaves the loop in
// LoopOutcome. A preview must therefore come first, and an engine event may cause it to be
// discarded (fold::Effects::discard_preview).
struct Reset {
  bool keep_identity = false;
  ReplyTo<ResetReply> reply;
};
struct Transfers {
  TransferRequest request;
  ReplyTo<TransferReply> reply;
};
struct Trust {
  TrustRequest request;
  ReplyTo<TrustReply> reply;
};
// Stands beside the Trust family because its success carries a ProvisionAnswer, for which
// TrustReply has no room.
struct RelayProvision {
  std::string url;
  ReplyTo<ProvisionReply> reply;
};
struct Clipboard {
  ClipboardRequest request;
  ReplyTo<ClipboardReply> reply;
};
}  // namespace request

using BridgeRequest =
    std::variant<request::Pairing, request::Retry, request::StartHere, request::Shutdown, request::ResetPreview,
                 request::Reset, request::Transfers, request::Trust, request::RelayProvision, request::Clipboard>;

// Answers a request with the error its family gives while no engine serves it: `notApplicable`
// for pairing, reset and start-here, `unavailable` for the rest. Retry and Shutdown carry no
// such answer and are left to the caller.
void answer_unavailable(BridgeRequest& r);

struct BridgeLimits {
  // Bounds shutdown() alone, so an engine that is slow to stop cannot hold up the exit for longer.
  std::chrono::steady_clock::duration exit_wait = std::chrono::seconds(15);
};

// The application's handle on the bridge: the snapshot, the clipboard log and the sending half
// of the request channel. Every operation may run on any task at once.
class EngineBridge {
 public:
  // The snapshot and log must be the same objects the host gets in its BridgeContext, and `tx` the
  // sending half of the channel whose receiver goes to host::run; otherwise reads show a state
  // nobody updates.
  EngineBridge(std::shared_ptr<model::SharedSnapshot> snapshot, std::shared_ptr<model::SharedActivityLog> log,
               weftline_async::Sender<BridgeRequest> tx, std::shared_ptr<weftline_async::Clock> clock,
               BridgeLimits limits = {})
      : snapshot_(std::move(snapshot)), log_(std::move(log)), tx_(std::move(tx)), clock_(std::move(clock)),
        limits_(limits) {}

  // Returns a copy made under the lock, which may be out of date at once; compare revisions to
  // tell which of two copies is newer.
  model::EngineSnapshot snapshot() const { return snapshot_->snapshot(); }
  // The reference is to a member, so copy the pointer to keep the log beyond the bridge's
  // lifetime.
  const std::shared_ptr<model::SharedActivityLog>& activity() const { return log_; }

  // The request is taken by value because a coroutine may resume after the caller's own object is
  // gone. Nothing is sent until the returned awaitable is awaited.
  boost::asio::awaitable<PairingReply> pairing(PairingRequest r);
  boost::asio::awaitable<TransferReply> transfers(TransferRequest r);
  boost::asio::awaitable<TrustReply> trust(TrustRequest r);
  // Takes the whole clipboard family, Get and SendCurrent included, and not just the settings
  // requests.
  boost::asio::awaitable<ClipboardReply> clipboard_settings(ClipboardRequest r);
  boost::asio::awaitable<ProvisionReply> relay_provision(std::string url);
  boost::asio::awaitable<StartHereReply> start_here();
  boost::asio::awaitable<ResetPreviewReply> reset_preview(bool keep_identity);
  // Call reset_preview first, with the same `keep_identity`, since the reset relies on the
  // confirmation that preview produced.
  boost::asio::awaitable<ResetReply> reset(bool keep_identity);
  // Sends Retry; never fails.
  void retry();
  // The exit request: sends Shutdown and waits for its answer, its drop or the exit limit.
  boost::asio::awaitable<void> shutdown();

 private:
  std::shared_ptr<model::SharedSnapshot> snapshot_;
  std::shared_ptr<model::SharedActivityLog> log_;
  // host::run ends when this channel closes as well as on Shutdown, so the senders' lifetime
  // matters to the host.
  weftline_async::Sender<BridgeRequest> tx_;
  std::shared_ptr<weftline_async::Clock> clock_;
  BridgeLimits limits_;
};

}  // namespace quillmar_desktop::engine_bridge
