// The client side of the local control channel: one Client per connection to the engine,
// over engine.sock (a reader task matches answers to calls by request id and turns event
// messages into IpcEvents) or in process (each request runs on a task of its own through the
// embedded engine's session, and a forwarder drains that session's outbox). Both modes give
// the same results, errors and events: in process, parameters and results pass the CBOR
// encoder and decoder with the wire's limits.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/mutex.hpp"
#include "weftline_async/oneshot.hpp"
#include "weftline_async/select.hpp"
#include "weftline_core/ipc/methods.hpp"
#include "weftline_core/ipc/session.hpp"
#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/ipc/event.hpp"
#include "weftline_protocol/ipc/ids.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"
#include "weftline_protocol/ipc/status_records.hpp"
#include "weftline_protocol/settings.hpp"

namespace weftline_core::ipc::client {

using weftline_protocol::cbor::Value;
using weftline_protocol::ipc::DecodeError;
using weftline_protocol::ipc::HelloResult;
using weftline_protocol::ipc::IpcEvent;
using weftline_protocol::ipc::MapEntries;

// The error of one request.
struct RpcError {
  // An error answer of the engine (or of the in-process dispatcher), or one of the client's
  // own refusals.
  struct Engine {
    std::uint32_t code = 0;
    std::optional<std::string> message;
    friend bool operator==(const Engine&, const Engine&) = default;
  };
  // The connection ended (or the in-process task failed) before the answer came.
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  // A request that cannot be sent, or an answer that is not what the request needs.
  struct Invalid {
    std::string text;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  // The engine speaks another IPC major.
  struct Version {
    std::uint16_t major = 0;
    friend bool operator==(const Version&, const Version&) = default;
  };

  std::variant<Engine, Closed, Invalid, Version> kind;

  static RpcError engine(std::uint32_t code, std::optional<std::string> message = std::nullopt) {
    return {Engine{code, std::move(message)}};
  }
  static RpcError closed() { return {Closed{}}; }
  static RpcError invalid(std::string text) { return {Invalid{std::move(text)}}; }
  static RpcError from_decode_error(const DecodeError& e) { return invalid(e.message()); }

  std::string message() const;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// One call's outcome: the answer's result (or none), or why there is none.
using CallResult = std::expected<std::optional<Value>, RpcError>;

// The client's methods, in the order of methods::kMethods.
enum class Method : std::uint8_t {
  Hello,
  Status,
  DisplayNameSet,
  SettingsGet,
  SettingsSet,
  PeerList,
  PeerGet,
  PeerRevoke,
  PeerSetPolicy,
  PeerRename,
  PairInvite,
  PairJoin,
  PairConfirm,
  PairCancel,
  PairList,
  TransferSend,
  TransferList,
  TransferAccept,
  TransferCancel,
  TransferPause,
  TransferResume,
  TransferGet,
  TransferExport,
  ClipSend,
  ClipGet,
  ClipSendCurrent,
  EventsSubscribe,
  EventsUnsubscribe,
  EngineStop,
  RelayList,
  RelayAdd,
  RelayRemove,
  RelayProvision,
};

constexpr const methods::MethodInfo& method_info(Method m) noexcept { return methods::kMethods[static_cast<std::size_t>(m)]; }
static_assert(method_info(Method::RelayProvision).code == 73 && method_info(Method::ClipSendCurrent).code == 42);

// The IPC version this client speaks, and the name it gives in hello by default.
inline constexpr std::uint16_t kIpcMajor = 1;
inline constexpr std::uint16_t kIpcMinor = 5;
inline constexpr std::string_view kClientName = "weftline-client/0.8.6";

// {1: IPC major, 2: IPC minor, 3: client name}.
MapEntries hello_params(std::string_view client_name = kClientName);

// A value after one pass through the encoder and the decoder with the wire's limits.
std::expected<Value, RpcError> normalize(Value value);

struct Limits {
  std::chrono::steady_clock::duration hello_timeout = std::chrono::seconds(10);
  // Progress events (kind 6) are dropped while the unread events exceed this many encoded
  // bytes; other kinds always queue. The reader drains the engine's outbox, so without this
  // a consumer that stalls would grow memory without bound.
  std::size_t unread_event_budget = 4'194'304;
};

// The event channel: the reader (or forwarder) sends, the client's owner receives. The end of
// the channel is the sign that the connection is gone.
namespace detail {
struct QueuedEvent {
  IpcEvent event;
  std::size_t bytes = 0;
};
struct EventCounter {
  std::atomic<std::size_t> unread{0};
};
struct ClientShared;
}  // namespace detail

class EventSender {
 public:
  EventSender(weftline_async::Sender<detail::QueuedEvent> tx, std::shared_ptr<detail::EventCounter> counter,
              std::size_t budget)
      : tx_(std::move(tx)), counter_(std::move(counter)), budget_(budget) {}
  // Queues the event (dropped when the receiver is gone, or when it is a progress event and
  // the unread events are over budget). `bytes` is its encoded size.
  void send(IpcEvent event, std::size_t bytes);

 private:
  weftline_async::Sender<detail::QueuedEvent> tx_;
  std::shared_ptr<detail::EventCounter> counter_;
  std::size_t budget_;
};

class EventReceiver {
 public:
  EventReceiver(weftline_async::Receiver<detail::QueuedEvent> rx, std::shared_ptr<detail::EventCounter> counter)
      : rx_(std::move(rx)), counter_(std::move(counter)) {}
  // The next event; none once the connection is gone and every event was taken.
  boost::asio::awaitable<std::optional<IpcEvent>> recv();
  // The next event if one is queued; RecvError::Closed once the channel has ended.
  std::expected<IpcEvent, weftline_async::RecvError> try_recv();
  // Encoded bytes of the events not yet taken.
  std::size_t unread_bytes() const noexcept { return counter_->unread.load(std::memory_order_relaxed); }

  // As a select branch (like weftline_async::on_recv): the next event, or none once ended.
  class Branch {
   public:
    using value_type = std::optional<IpcEvent>;
    explicit Branch(EventReceiver& r) : r_(&r) {}
    std::optional<value_type> try_take() {
      auto e = r_->try_recv();
      if (e) return value_type(std::move(*e));
      if (e.error() == weftline_async::RecvError::Closed) return value_type(std::nullopt);
      return std::nullopt;
    }
    bool watch(const std::shared_ptr<weftline_async::detail::NotifyState>& w) { return r_->rx_.watch(w); }
    void unwatch(const std::shared_ptr<weftline_async::detail::NotifyState>& w) { r_->rx_.unwatch(w); }

   private:
    EventReceiver* r_;
  };

 private:
  weftline_async::Receiver<detail::QueuedEvent> rx_;
  std::shared_ptr<detail::EventCounter> counter_;
};

inline EventReceiver::Branch on_event(EventReceiver& r) { return EventReceiver::Branch(r); }

std::pair<EventSender, EventReceiver> event_channel(std::size_t budget = Limits{}.unread_event_budget);

// Socket mode: request ids to the waiting calls.
class PendingTable {
 public:
  // Registers a call; a call already waiting under this id is dropped (it fails Closed).
  weftline_async::OneshotReceiver<CallResult> insert(std::uint32_t id);
  void remove(std::uint32_t id);
  // Hands an answer to the call waiting for `id`; an answer nobody waits for is dropped.
  void deliver(std::uint32_t id, CallResult answer);
  // Fails every waiting call with Closed and empties the table.
  void fail_all();

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, weftline_async::OneshotSender<CallResult>> waiting_;  // guarded by mutex_
};

using Stream = boost::asio::local::stream_protocol::socket;

// The socket-mode reader: answers to their calls, events to the channel. Ends at the end of
// the stream, at a frame that is over the limit or does not decode, or at a request from the
// engine; then every waiting call fails with Closed and the event channel ends.
boost::asio::awaitable<void> reader_task(Stream read_half, std::shared_ptr<PendingTable> pending, EventSender events);

// Runs one request on the embedded engine's session.
boost::asio::awaitable<DispatchOutcome> run_local_request(std::shared_ptr<ClientSession> session, std::uint16_t method,
                                                          MapEntries params);
// The in-process forwarder: drains the session's outbox until it is closed and empty, and
// sends its events on.
boost::asio::awaitable<void> forward_local_events(std::shared_ptr<Outbox> outbox, EventSender events);

// What the transfer list asks for.
struct TransferFilter {
  std::optional<weftline_protocol::ipc::Direction> direction;
  std::optional<std::string> peer_id;
  bool include_terminal = false;
  std::optional<std::uint32_t> limit;
  std::optional<std::vector<std::uint8_t>> cursor;  // opaque: an earlier page's next cursor
};

struct TransferPage {
  std::vector<weftline_protocol::ipc::TransferInfo> transfers;
  std::optional<std::vector<std::uint8_t>> next_cursor;
};

struct InviteResult {
  weftline_protocol::ipc::PairingHandle handle;
  std::string link;
  std::uint64_t expires_at = 0;
  std::optional<weftline_protocol::ipc::PairRelayClass> relay_class;

  static std::expected<InviteResult, DecodeError> from_value(Value value);
};

// {1: transfer id, 2: peer id, 3: direction code}: the parameters naming one transfer.
MapEntries transfer_ref(const weftline_protocol::ipc::TransferId& id, std::string_view peer_id,
                        weftline_protocol::ipc::Direction direction);

class Client {
 public:
  // Socket mode, over the write half of a connection whose reader runs elsewhere.
  Client(Stream write_half, std::shared_ptr<PendingTable> pending, std::shared_ptr<weftline_async::Clock> clock,
         Limits limits = {});
  // In process, over the embedded engine's session; requests run on `executor`.
  Client(std::shared_ptr<ClientSession> session, boost::asio::any_io_executor executor,
         std::shared_ptr<weftline_async::Clock> clock, Limits limits = {});

  // A connected socket: splits it, spawns the reader and gives the client with its events.
  struct Attached;
  static std::expected<Attached, std::error_code> attach(Stream stream, std::shared_ptr<weftline_async::Clock> clock,
                                                         Limits limits = {});
  // The embedded engine's session: spawns the forwarder and gives the client with its events.
  static Attached attach_local(std::shared_ptr<ClientSession> session, boost::asio::any_io_executor executor,
                               std::shared_ptr<weftline_async::Clock> clock, Limits limits = {});

  boost::asio::awaitable<CallResult> call(Method method, MapEntries params);
  // As call, but an answer without a result is Invalid "the answer has no result".
  boost::asio::awaitable<std::expected<Value, RpcError>> call_with_result(Method method, MapEntries params);
  // The hello exchange under the hello time-out; a successful answer becomes the engine info.
  boost::asio::awaitable<std::expected<HelloResult, RpcError>> hello(std::string client_name = std::string(kClientName));
  // Shuts the write direction down (socket mode); the engine then ends its side.
  boost::asio::awaitable<void> close();

  HelloResult engine_info() const;
  void set_engine_info(HelloResult info);

  // Typed requests.
  boost::asio::awaitable<std::expected<weftline_protocol::ipc::StatusResult, RpcError>> status();
  boost::asio::awaitable<std::expected<std::vector<weftline_protocol::settings::SettingItem>, RpcError>> settings_get(
      std::optional<std::vector<std::uint16_t>> ids);
  boost::asio::awaitable<std::expected<void, RpcError>> settings_set(
      std::vector<weftline_protocol::settings::SettingChange> changes);
  boost::asio::awaitable<std::expected<TransferPage, RpcError>> transfer_list(TransferFilter filter);
  boost::asio::awaitable<std::expected<void, RpcError>> pair_cancel(weftline_protocol::ipc::PairingHandle handle);

 private:
  std::shared_ptr<detail::ClientShared> s_;
};

struct Client::Attached {
  Client client;
  EventReceiver events;
};

}  // namespace weftline_core::ipc::client
