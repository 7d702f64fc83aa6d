/*
 * Sends requests to the engine and hands back answers and events, either over a socket or straight
 * to a session in the same process. A call first passes the minor-version gate; then it is framed
 * and written to the socket, or dispatched to the session as a task. On a socket, the reader task
 * matches answers to waiting calls by id through the pending table; in process, the task's result
 * is the answer. Both modes push events through a channel with a byte budget. The recorded minor
 * starts at 0, so gated requests are refused until hello or set_engine_info has stored the
 * engine's version.
 */
#include "weftline_core/ipc/client.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "weftline_async/task.hpp"
#include "weftline_async/timeout.hpp"
#include "weftline_core/ipc/outbox.hpp"
#include "weftline_core/ipc/framing.hpp"
#include "weftline_core/ipc/serve.hpp"
#include "weftline_protocol/fields.hpp"
#include "weftline_protocol/ipc/ipc_message.hpp"
#include "weftline_protocol/ipc/settings_params.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::ipc::client {

namespace asio = boost::asio;
namespace cbor = weftline_protocol::cbor;
namespace fields = weftline_protocol::fields;
namespace pipc = weftline_protocol::ipc;
using weftline_protocol::error::ErrorCode;
using weftline_protocol::ipc::IpcMessage;
using weftline_protocol::secret::SecretBytes;

namespace detail {

// Shared by a client and its running calls, so a call does not depend on the Client object. The
// constructors fill either the socket members or the in-process ones, never both: a set session
// selects the local path in do_call, and a missing write_half makes close do nothing.
struct ClientShared {
  std::shared_ptr<weftline_async::Clock> clock;
  Limits limits;
  std::atomic<std::uint32_t> next_id{1};
  std::atomic<std::uint16_t> minor{0};  // the recorded engine minor, which gates requests
  mutable std::mutex info_mutex;
  HelloResult info;  // guarded by info_mutex
  // Socket mode.
  std::optional<Stream> write_half;
  std::shared_ptr<PendingTable> pending;
  // Held for a whole frame, since async_write may take several writes and the frames of two calls
  // would otherwise mix.
  weftline_async::Mutex write_lock;
  // In process.
  std::shared_ptr<ClientSession> session;
  asio::any_io_executor executor;
};

}  // namespace detail

namespace {

using detail::ClientShared;

std::uint32_t wire_code(ErrorCode c) { return static_cast<std::uint32_t>(c); }

// The IPC minor a request needs before the client sends it, if it is gated here.
std::optional<std::uint16_t> client_gate(Method m, const MapEntries& params) {
  // ClipGet depends on its parameters: with key 1 present it needs minor 1, without it the request
  // is not gated.
  switch (m) {
    case Method::SettingsGet:
    case Method::SettingsSet:
    case Method::PairList:
      return 1;
    case Method::ClipSendCurrent:
      return 5;
    case Method::ClipGet:
      // Naming the expected item (key 1) needs minor 1.
      for (const auto& e : params)
        if (e.key == 1) return 1;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void wipe_entries(MapEntries& entries) {
  for (auto& e : entries) e.value.wipe();
  entries.clear();
}

// Takes the pending entry back out when the call ends without its answer (a failed write,
// a cancelled call such as a timed-out hello).
struct PendingGuard {
  // Removing an id that has already been answered does nothing, so the guard is harmless on the
  // normal path. It holds its own reference to the table.
  std::shared_ptr<PendingTable> table;
  std::uint32_t id;
  ~PendingGuard() { table->remove(id); }
};

asio::awaitable<CallResult> call_socket(std::shared_ptr<ClientShared> s, std::uint16_t code, MapEntries params) {
  const std::uint32_t id = s->next_id.fetch_add(1, std::memory_order_relaxed);
  // Registered before the write, because the reader may receive the answer before this coroutine
  // resumes.
  auto reply = s->pending->insert(id);
  PendingGuard guard{s->pending, id};
  IpcMessage message{IpcMessage::Request{id, code, std::move(params)}};
  std::optional<SecretBytes> frame = message.frame();
  // The frame is a separate encoded copy, so the message's parameters are wiped whether or not
  // framing succeeded.
  message.wipe();
  if (!frame) co_return std::unexpected(RpcError::invalid("request exceeds 1 MiB"));
  {
    // The lock is released at the end of this block, before the wait for the answer, so other
    // calls can send in the meantime and answers may arrive in any order.
    auto lock = co_await s->write_lock.lock();
    boost::system::error_code ec;
    co_await asio::async_write(*s->write_half, asio::buffer(frame->data(), frame->size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(RpcError::closed());
  }
  // Drops the encoded request now instead of keeping it for as long as the engine takes to answer.
  frame.reset();
  auto answer = co_await reply.recv();
  // No answer means that the sender was dropped, for example because another call replaced the
  // entry under the same id.
  if (!answer) co_return std::unexpected(RpcError::closed());
  co_return std::move(*answer);
}

asio::awaitable<CallResult> call_local(std::shared_ptr<ClientShared> s, std::uint16_t code, MapEntries params) {
  // Parameters and result pass through the CBOR encoder and decoder although no bytes are sent, so
  // in-process calls meet the same depth and entry limits as the codec applies.
  auto normalized = normalize(Value::map(std::move(params)));
  if (!normalized) co_return std::unexpected(std::move(normalized.error()));
  auto* map = normalized->as_map();
  if (map == nullptr) {
    normalized->wipe();
    co_return std::unexpected(RpcError::invalid("parameters are not a map"));
  }
  // Dispatch runs as a task of its own; if that ends without an outcome, the caller gets the
  // closed error, as with a lost connection.
  auto task = weftline_async::spawn(s->executor, run_local_request(s->session, code, std::move(*map)));
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(RpcError::closed());
  // The outcome is nested: joined says whether the task finished, *joined whether the request
  // succeeded, and **joined whether there is a result value.
  if (!*joined) {
    auto& e = joined->error();
    if (e.message) serve::cut_error_message(*e.message);
    co_return std::unexpected(RpcError::engine(e.wire_code(), std::move(e.message)));
  }
  if (!**joined) co_return std::optional<Value>{};
  auto result = normalize(std::move(***joined));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::optional<Value>(std::move(*result));
}

asio::awaitable<CallResult> do_call(std::shared_ptr<ClientShared> s, Method method, MapEntries params) {
  // A request the engine is too old for is refused without being sent, with the code
  // IpcUnknownMethod. With minor 3 recorded, ClipSendCurrent needs 5 and fails with "the engine
  // speaks IPC minor 3, this needs 5". The parameters are wiped since nobody else will consume
  // them.
  if (auto need = client_gate(method, params)) {
    const std::uint16_t have = s->minor.load(std::memory_order_acquire);
    if (have < *need) {
      wipe_entries(params);
      co_return std::unexpected(RpcError::engine(wire_code(ErrorCode::IpcUnknownMethod),
                                                 fmt::format("the engine speaks IPC minor {}, this needs {}", have, *need)));
    }
  }
  const std::uint16_t code = method_info(method).code;
  if (s->session) co_return co_await call_local(std::move(s), code, std::move(params));
  co_return co_await call_socket(std::move(s), code, std::move(params));
}

// The answer's result, or Invalid "the answer has no result".
asio::awaitable<std::expected<Value, RpcError>> do_call_with_result(std::shared_ptr<ClientShared> s, Method method,
                                                                   MapEntries params) {
  auto r = co_await do_call(std::move(s), method, std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (!*r) co_return std::unexpected(RpcError::invalid("the answer has no result"));
  co_return std::move(**r);
}

}  // namespace

std::string RpcError::message() const {
  struct Visitor {
    std::string operator()(const Engine& e) const {
      return e.message ? fmt::format("engine error {:#x}: {}", e.code, *e.message)
                       : fmt::format("engine error {:#x}", e.code);
    }
    std::string operator()(const Closed&) const { return "the connection to the engine is closed"; }
    std::string operator()(const Invalid& e) const { return e.text; }
    std::string operator()(const Version& e) const { return fmt::format("the engine speaks IPC major {}", e.major); }
  };
  return std::visit(Visitor{}, kind);
}

MapEntries hello_params(std::string_view client_name) {
  MapEntries m;
  m.push_back({1, Value::uint(kIpcMajor)});
  m.push_back({2, Value::uint(kIpcMinor)});
  m.push_back({3, Value::text(std::string(client_name))});
  return m;
}

// Returns what a receiver would decode from the value, or the decode error. The input is wiped
// after encoding, and the encoded bytes live in a SecretBytes.
std::expected<Value, RpcError> normalize(Value value) {
  std::vector<std::uint8_t> buffer;
  // Reserving the full length keeps the vector from reallocating, which would leave a partial copy
  // of the bytes in freed memory.
  buffer.reserve(cbor::encoded_len(value));
  cbor::encode_into(buffer, value);
  value.wipe();
  const SecretBytes encoded(std::move(buffer));
  auto decoded = cbor::decode(encoded.bytes(), pipc::kMaxDepth, pipc::kMaxEntries);
  if (!decoded) return std::unexpected(RpcError::from_decode_error(DecodeError::cbor(decoded.error())));
  return std::move(*decoded);
}

// ---- events ----

void EventSender::send(IpcEvent event, std::size_t bytes) {
  // The check looks at what is already unread, not at this event's size: with a budget of 1000, a
  // droppable event is still queued at 1000 unread bytes and dropped at 1001. Other kinds are
  // queued regardless, so the count can exceed the budget.
  if (event.kind() == kDroppableKind && counter_->unread.load(std::memory_order_relaxed) > budget_)
    return;
  // Counted before sending, because the receiver may take the event at once and subtract its size;
  // adding later could drive the counter below zero. A failed send takes the amount back.
  counter_->unread.fetch_add(bytes, std::memory_order_relaxed);
  if (!tx_.try_send(detail::QueuedEvent{std::move(event), bytes}))
    counter_->unread.fetch_sub(bytes, std::memory_order_relaxed);
}

asio::awaitable<std::optional<IpcEvent>> EventReceiver::recv() {
  auto item = co_await rx_.recv();
  if (!item) co_return std::nullopt;
  counter_->unread.fetch_sub(item->bytes, std::memory_order_relaxed);
  co_return std::move(item->event);
}

std::expected<IpcEvent, weftline_async::RecvError> EventReceiver::try_recv() {
  auto item = rx_.try_recv();
  if (!item) return std::unexpected(item.error());
  counter_->unread.fetch_sub(item->bytes, std::memory_order_relaxed);
  return std::move(item->event);
}

// Sender and receiver share one counter: send adds, the two receive methods subtract. Only the
// sender knows the budget.
std::pair<EventSender, EventReceiver> event_channel(std::size_t budget) {
  auto [tx, rx] = weftline_async::unbounded_channel<detail::QueuedEvent>();
  auto counter = std::make_shared<detail::EventCounter>();
  return {EventSender(std::move(tx), counter, budget), EventReceiver(std::move(rx), counter)};
}

namespace {

// An event message's payload turned into an event and sent on; unknown kinds and bad payloads
// are dropped.
void forward_event(IpcMessage::Event& ev, std::size_t bytes, EventSender& events) {
  // Two checks are needed: the outer one fails for a bad payload, the inner one is empty for an
  // unknown kind.
  auto decoded = IpcEvent::from_event(ev.kind, std::move(ev.payload));
  if (decoded && *decoded) events.send(std::move(**decoded), bytes);
}

// Moves the payload into a map value to measure it and back again, so nothing is copied and the
// caller's payload is intact afterwards.
std::size_t encoded_payload_len(MapEntries& payload) {
  Value v = Value::map(std::move(payload));
  const std::size_t n = cbor::encoded_len(v);
  payload = std::move(*v.as_map());
  return n;
}

}  // namespace

// ---- pending table ----

weftline_async::OneshotReceiver<CallResult> PendingTable::insert(std::uint32_t id) {
  auto [tx, rx] = weftline_async::make_oneshot<CallResult>();
  std::optional<weftline_async::OneshotSender<CallResult>> replaced;  // dropped after unlocking
  {
    std::lock_guard lock(mutex_);
    // try_emplace leaves tx untouched when the id is already present, which is why it can still be
    // moved into the entry below. The earlier caller's sender is then dropped and its wait ends
    // without an answer.
    auto [it, fresh] = waiting_.try_emplace(id, std::move(tx));
    if (!fresh) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(tx);
    }
  }
  return std::move(rx);
}

void PendingTable::remove(std::uint32_t id) {
  // Declared before the lock so that it is destroyed after it: the sender goes away with the mutex
  // already free.
  std::optional<weftline_async::OneshotSender<CallResult>> gone;
  std::lock_guard lock(mutex_);
  if (auto it = waiting_.find(id); it != waiting_.end()) {
    gone.emplace(std::move(it->second));
    waiting_.erase(it);
  }
}

void PendingTable::deliver(std::uint32_t id, CallResult answer) {
  // The sender is taken out under the lock but used after it, so waking the caller does not happen
  // with the table locked.
  std::optional<weftline_async::OneshotSender<CallResult>> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    // Nobody waits for this id any more, as after a cancelled call; a result value is wiped before
    // it is dropped.
    if (it == waiting_.end()) {
      if (answer && *answer) (*answer)->wipe();
      return;
    }
    slot.emplace(std::move(it->second));
    waiting_.erase(it);
  }
  // A failed send hands the answer back, and a result value in it is wiped here.
  if (auto back = slot->send(std::move(answer)); !back && back.error() && *back.error()) (*back.error())->wipe();
}

void PendingTable::fail_all() {
  // The whole table is swapped out under the lock and answered outside it, leaving an empty table
  // behind.
  std::unordered_map<std::uint32_t, weftline_async::OneshotSender<CallResult>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(waiting_);
  }
  for (auto& [id, slot] : taken) (void)slot.send(std::unexpected(RpcError::closed()));
}

// ---- socket mode ----

asio::awaitable<void> reader_task(Stream read_half, std::shared_ptr<PendingTable> pending, EventSender events) {
  // The destructor runs on each way out of the coroutine, including its destruction while
  // suspended, so calls waiting at that point get the closed error instead of hanging.
  struct FailAll {
    PendingTable& table;
    ~FailAll() { table.fail_all(); }
  } fail_all{*pending};
  for (;;) {
    auto message = co_await framing::read_message(read_half);
    if (!message) co_return;
    if (auto* r = std::get_if<IpcMessage::Response>(&message->body)) {
      pending->deliver(r->id, std::move(r->result));
    } else if (auto* e = std::get_if<IpcMessage::Error>(&message->body)) {
      pending->deliver(e->id, std::unexpected(RpcError::engine(e->code, std::move(e->message))));
    } else if (auto* ev = std::get_if<IpcMessage::Event>(&message->body)) {
      // Measured before forward_event moves the payload away.
      const std::size_t bytes = encoded_payload_len(ev->payload);
      forward_event(*ev, bytes, events);
    } else {
      // Ends the reader, which also fails the waiting calls.
      message->wipe();
      co_return;  // a request from the engine
    }
  }
}

// ---- in process ----

asio::awaitable<DispatchOutcome> run_local_request(std::shared_ptr<ClientSession> session, std::uint16_t method,
                                                   MapEntries params) {
  // Awaits instead of returning the inner awaitable, so this frame keeps the session alive while
  // dispatch runs.
  co_return co_await session->dispatch(method, std::move(params));
}

asio::awaitable<void> forward_local_events(std::shared_ptr<Outbox> outbox, EventSender events) {
  for (;;) {
    auto frame = co_await outbox->next();
    if (!frame) co_return;
    auto bytes = frame->bytes();
    // A frame shorter than its prefix becomes an empty body, since subspan with an offset past the
    // end is undefined.
    auto body = bytes.size() < pipc::kFramePrefix ? std::span<const std::uint8_t>() : bytes.subspan(pipc::kFramePrefix);
    auto message = IpcMessage::decode(body);
    if (!message) continue;
    if (auto* ev = std::get_if<IpcMessage::Event>(&message->body)) {
      forward_event(*ev, body.size(), events);
    } else {
      message->wipe();
    }
  }
}

// ---- client ----

Client::Client(Stream write_half, std::shared_ptr<PendingTable> pending, std::shared_ptr<weftline_async::Clock> clock,
               Limits limits)
    : s_(std::make_shared<ClientShared>()) {
  s_->clock = std::move(clock);
  s_->limits = limits;
  s_->write_half.emplace(std::move(write_half));
  s_->pending = std::move(pending);
}

Client::Client(std::shared_ptr<ClientSession> session, asio::any_io_executor executor,
               std::shared_ptr<weftline_async::Clock> clock, Limits limits)
    : s_(std::make_shared<ClientShared>()) {
  s_->clock = std::move(clock);
  s_->limits = limits;
  s_->session = std::move(session);
  s_->executor = std::move(executor);
}

std::expected<Client::Attached, std::error_code> Client::attach(Stream stream,
                                                                std::shared_ptr<weftline_async::Clock> clock,
                                                                Limits limits) {
  // Fetched first because the split moves the stream away.
  auto ex = stream.get_executor();
  auto halves = framing::split(std::move(stream));
  if (!halves) return std::unexpected(halves.error());
  auto pending = std::make_shared<PendingTable>();
  auto [tx, rx] = event_channel(limits.unread_event_budget);
  weftline_async::spawn(ex, reader_task(std::move(halves->first), pending, std::move(tx)));
  return Attached{Client(std::move(halves->second), std::move(pending), std::move(clock), limits), std::move(rx)};
}

Client::Attached Client::attach_local(std::shared_ptr<ClientSession> session, asio::any_io_executor executor,
                                      std::shared_ptr<weftline_async::Clock> clock, Limits limits) {
  // The outbox is fetched from the session below before the session itself is moved into the
  // client.
  auto [tx, rx] = event_channel(limits.unread_event_budget);
  weftline_async::spawn(executor, forward_local_events(session->outbox(), std::move(tx)));
  return Attached{Client(std::move(session), std::move(executor), std::move(clock), limits), std::move(rx)};
}

// Not a coroutine itself: the shared state is copied into do_call's frame, so the client object
// may go away before the call ends. The same holds for call_with_result.
asio::awaitable<CallResult> Client::call(Method method, MapEntries params) {
  return do_call(s_, method, std::move(params));
}

asio::awaitable<std::expected<Value, RpcError>> Client::call_with_result(Method method, MapEntries params) {
  return do_call_with_result(s_, method, std::move(params));
}

asio::awaitable<std::expected<HelloResult, RpcError>> Client::hello(std::string client_name) {
  // The call runs on this copy, but set_engine_info at the end uses the object itself, so the
  // client must stay alive until hello finishes.
  auto s = s_;
  auto timed = co_await weftline_async::timeout(*s->clock, s->limits.hello_timeout,
                                                do_call(s, Method::Hello, hello_params(client_name)));
  if (!timed)
    co_return std::unexpected(RpcError::engine(wire_code(ErrorCode::EngineUnavailable), "the engine does not answer"));
  auto& answer = *timed;
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) co_return std::unexpected(RpcError::invalid("hello without a result"));
  auto hello = HelloResult::from_value(std::move(**answer));
  if (!hello) co_return std::unexpected(RpcError::from_decode_error(hello.error()));
  // The major must match exactly. The version is recorded only after this check, so a failed hello
  // leaves the request gate as it was.
  if (hello->ipc_major != kIpcMajor) co_return std::unexpected(RpcError{RpcError::Version{hello->ipc_major}});
  set_engine_info(*hello);
  co_return std::move(*hello);
}

asio::awaitable<void> Client::close() {
  if (!s_->write_half) co_return;
  auto s = s_;
  // Waits for a frame being written to finish, then shuts only the sending side; the reader can
  // still receive answers to requests already sent. An error from the shutdown is ignored.
  auto lock = co_await s->write_lock.lock();
  boost::system::error_code ec;
  s->write_half->shutdown(Stream::shutdown_send, ec);
}

HelloResult Client::engine_info() const {
  std::lock_guard lock(s_->info_mutex);
  return s_->info;
}

void Client::set_engine_info(HelloResult info) {
  std::lock_guard lock(s_->info_mutex);
  // Stored atomically besides info because do_call reads the minor without taking the mutex.
  s_->minor.store(info.ipc_minor, std::memory_order_release);
  s_->info = std::move(info);
}

}  // namespace weftline_core::ipc::client
