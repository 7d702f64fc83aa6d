/*
 * Serves a relay, a token endpoint and scripted answers on a loopback port. An accept loop gives
 * each connection a strand; after an optional TLS handshake serve() reads the raw head, records
 * the request, asks the script, and either answers over HTTP or upgrades to a WebSocket. An
 * upgraded connection runs the script or run_faithful(), whose reader hands control messages to
 * Impl::handle until two connections are joined, then forwards bytes into the peer's queue. Shared
 * state lives in Impl under one mutex, which no coroutine holds across a co_await. Destruction
 * runs the stored closers and waits for the connections.
 */
#include "test_relay.hpp"

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <map>

#include "weftline_async/channel.hpp"
#include "weftline_protocol/base64url.hpp"
#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/relay.hpp"

namespace weftline_relay_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace relay = weftline_protocol::relay;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kControl = "weftline-relay-control.v1";

std::string header_or_empty(const http::request<http::string_body>& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string() : std::string(it->value());
}

template <class Array>
Array random_array() {
  Array a{};
  RAND_bytes(a.data(), static_cast<int>(a.size()));
  return a;
}

std::vector<std::uint8_t> encode(const relay::RelayMessage& m) { return m.encode_zeroizing(); }

relay::RelayMessage error_message(relay::RelayErrorCode code, std::optional<relay::Id16> about = std::nullopt,
                                  std::optional<relay::RefuseReason> reason = std::nullopt) {
  relay::ErrorReport e;
  e.code = code;
  e.about = about;
  e.reason = reason;
  return e;
}

// What the writer of a connection sends.
struct Out {
  enum class Type : std::uint8_t { binary, close } type = Type::binary;
  std::vector<std::uint8_t> bytes;
};

}  // namespace

// One faithful upgraded connection, as the shared relay state sees it.
struct Conn {
  virtual ~Conn() = default;
  weftline_async::Sender<Out> out;
  std::string protocol;
  bool authorized = false;
  std::vector<relay::Bytes32> rendezvous;  // a listener's registration
  // Weak, so that two joined connections do not keep each other alive.
  std::weak_ptr<Conn> peer;                // once joined
  bool joined = false;
  // Cleared under the relay's mutex when the reader ends, so that no dial or join picks a
  // connection that is on its way out.
  bool alive = true;
  explicit Conn(weftline_async::Sender<Out> o) : out(std::move(o)) {}
  // Does not wait: a message that the queue does not take is dropped, as the result is ignored.
  // That lets handle() answer without suspending.
  void send(const relay::RelayMessage& m) { (void)out.try_send(Out{Out::Type::binary, encode(m)}); }
};

// State shared by the accept loop, the connections and the slot timers. Each of them holds a
// shared pointer, so it can outlive the TestRelay that made it. options, ca, ssl and port are set
// up in start() and only read after that; the containers below the mutex, stopped and running are
// guarded by it.
struct TestRelay::Impl : std::enable_shared_from_this<TestRelay::Impl> {
  asio::any_io_executor executor;
  RelayOptions options;
  TestCa ca;
  std::optional<asio::ssl::context> ssl;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::function<std::optional<Script>(const SeenRequest&)> script;
  std::vector<SeenRequest> seen;
  std::set<std::vector<std::uint8_t>> issued;
  std::vector<std::weak_ptr<Conn>> listeners;
  struct Pending {
    std::weak_ptr<Conn> dialer;
  };
  // Dials waiting for the listener's Accept or Refuse, under the random id sent to it in Incoming;
  // either answer uses the entry up.
  std::map<relay::Id16, Pending> pending;
  std::map<relay::Bytes32, std::weak_ptr<Conn>> slots;
  // Closers of the open upgraded connections, so that a stopping relay ends them.
  std::map<std::uint64_t, std::function<void()>> droppers;
  std::uint64_t next_dropper = 0;
  std::vector<std::weak_ptr<asio::steady_timer>> slot_timers;  // cancelled when the relay stops
  std::atomic<std::size_t> connection_count{0};
  bool stopped = false;
  // Connections whose coroutine has not ended yet; a stopping relay waits for them, because
  // one left suspended when the run time goes keeps its frames alive in a cycle.
  std::size_t running = 0;
  std::condition_variable all_ended;

  // Takes the header value as sent: the prefix is matched with its case and single space, and what
  // follows has to decode to exactly 32 bytes before the set is searched.
  bool token_issued(const std::string& authorization) {
    static constexpr std::string_view kBearer = "Bearer ";
    if (!authorization.starts_with(kBearer)) return false;
    std::vector<std::uint8_t> token(32);
    if (!weftline_protocol::base64url::decode_exact(std::string_view(authorization).substr(kBearer.size()), token))
      return false;
    std::lock_guard lock(mutex);
    return issued.contains(token);
  }

  std::vector<std::uint8_t> issue() {
    std::vector<std::uint8_t> token(32);
    RAND_bytes(token.data(), 32);
    std::lock_guard lock(mutex);
    issued.insert(token);
    return token;
  }

  bool served(std::string_view offer) const {
    if (offer == kControl || offer == "weftline.v1") return true;
    for (auto m : options.extra_majors)
      if (offer == "weftline.v" + std::to_string(m)) return true;
    for (const auto& p : options.extra_protocols)
      if (offer == p) return true;
    return false;
  }

  // The faithful relay's answer to one control message.
  void handle(const std::shared_ptr<Conn>& self, const relay::RelayMessage& m) {
    // Runs on the connection's own strand while other connections may do the same in parallel, so
    // what they share is touched under the mutex. Each branch releases it before it queues an
    // answer.
    const auto kind = m.kind();
    const bool needs_token = kind == relay::Kind::OpenSlot || kind == relay::Kind::Dial ||
                             kind == relay::Kind::Accept || kind == relay::Kind::Register;
    // JoinSlot is absent from the list: the side that joins a slot needs no token, while the one
    // that opens it does.
    if (needs_token && !self->authorized && !options.open) {
      self->send(error_message(relay::RelayErrorCode::Unauthorized));
      return;
    }
    std::unique_lock lock(mutex);
    if (const auto* r = m.get<relay::Register>()) {
      self->rendezvous = r->rendezvous;
      listeners.push_back(self);
      lock.unlock();
      self->send(relay::Registered{static_cast<std::uint32_t>(r->rendezvous.size()), 0});
    } else if (const auto* d = m.get<relay::Dial>()) {
      std::shared_ptr<Conn> listener;
      // The first living listener that registered the value wins. Entries of ended connections
      // stay in the vector and are skipped here.
      for (auto& w : listeners) {
        auto l = w.lock();
        if (l && l->alive && std::find(l->rendezvous.begin(), l->rendezvous.end(), d->rendezvous) != l->rendezvous.end()) {
          listener = l;
          break;
        }
      }
      if (!listener) {
        lock.unlock();
        self->send(error_message(relay::RelayErrorCode::NoListener));
        return;
      }
      const auto id = random_array<relay::Id16>();
      // Stored before the listener hears of the id, so that a quick Accept finds it.
      pending[id] = Pending{self};
      lock.unlock();
      // Queued before the listener is told, so the dialer sees Waiting ahead of the Joined that an
      // Accept brings.
      self->send(relay::Waiting{0});
      listener->send(relay::Incoming{id, d->rendezvous, self->protocol});
    } else if (const auto* a = m.get<relay::Accept>()) {
      auto it = pending.find(a->connection);
      std::shared_ptr<Conn> dialer = it == pending.end() ? nullptr : it->second.dialer.lock();
      if (it != pending.end()) pending.erase(it);
      if (!dialer || !dialer->alive) {
        lock.unlock();
        self->send(error_message(relay::RelayErrorCode::NotFound));
        return;
      }
      // Both ends change in one locked step. From then on each reader forwards what it gets
      // instead of decoding it, so a half-set pair would have a joined connection without a peer.
      self->peer = dialer;
      dialer->peer = self;
      self->joined = dialer->joined = true;
      lock.unlock();
      self->send(relay::Joined{});
      dialer->send(relay::Joined{});
    } else if (const auto* f = m.get<relay::Refuse>()) {
      auto it = pending.find(f->connection);
      std::shared_ptr<Conn> dialer = it == pending.end() ? nullptr : it->second.dialer.lock();
      if (it != pending.end()) pending.erase(it);
      lock.unlock();
      if (dialer) {
        // The error goes into the queue first, so the dialer gets the reason before the close.
        dialer->send(error_message(relay::RelayErrorCode::Rejected, f->connection, f->reason));
        (void)dialer->out.try_send(Out{Out::Type::close, {}});
      }
    } else if (const auto* o = m.get<relay::OpenSlot>()) {
      auto it = slots.find(o->rendezvous);
      if (it != slots.end() && !it->second.expired()) {
        lock.unlock();
        self->send(error_message(relay::RelayErrorCode::SlotExists));
        return;
      }
      slots[o->rendezvous] = self;
      lock.unlock();
      self->send(relay::Waiting{o->ttl_secs});
      // At the end of its lifetime an unjoined slot is closed with Timeout.
      auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::seconds(o->ttl_secs));
      {
        std::lock_guard guard(mutex);
        slot_timers.push_back(timer);
      }
      std::weak_ptr<Conn> weak = self;
      // The handler owns the timer, while the list above has only a weak pointer; once the handler
      // has run or been cancelled, the timer goes. The opener is held weakly, so a pending
      // lifetime does not keep a closed connection.
      timer->async_wait([timer, weak, rendezvous = o->rendezvous, impl = shared_from_this()](error_code ec) {
        if (ec) return;
        auto holder = weak.lock();
        if (!holder) return;
        {
          std::lock_guard guard(impl->mutex);
          auto found = impl->slots.find(rendezvous);
          // A join has erased the slot, or a later opener has taken the same value; in both cases
          // this timer must not report a Timeout.
          if (found == impl->slots.end() || found->second.lock() != holder) return;
          impl->slots.erase(found);
        }
        holder->send(error_message(relay::RelayErrorCode::Timeout));
      });
    } else if (const auto* j = m.get<relay::JoinSlot>()) {
      auto it = slots.find(j->rendezvous);
      std::shared_ptr<Conn> holder = it == slots.end() ? nullptr : it->second.lock();
      // The slot is used up by the first join, whether its opener is still there or not.
      if (it != slots.end()) slots.erase(it);
      if (!holder || !holder->alive) {
        lock.unlock();
        self->send(error_message(relay::RelayErrorCode::NotFound));
        return;
      }
      self->peer = holder;
      holder->peer = self;
      self->joined = holder->joined = true;
      lock.unlock();
      self->send(relay::Joined{});
      holder->send(relay::Joined{});
    } else {
      lock.unlock();
      self->send(error_message(relay::RelayErrorCode::BadRequest));
    }
  }
};

namespace {

template <class Next>
class ScriptSocket final : public ServerSocket {
 public:
  // Beast calls the control callback while a read is in progress, so the count grows only while
  // the script reads. The stream is borrowed and has to outlive this object.
  explicit ScriptSocket(websocket::stream<Next>& ws) : ws_(ws) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping || kind == websocket::frame_type::pong) ++pings_;
    });
  }
  asio::awaitable<bool> send_binary(std::vector<std::uint8_t> bytes) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  asio::awaitable<bool> send_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    ws_.binary(true);
    co_return !ec;
  }
  asio::awaitable<bool> ping() override {
    auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  asio::awaitable<bool> close(std::optional<std::uint16_t> code) override {
    websocket::close_reason reason;
    if (code) reason.code = *code;
    auto [ec] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  asio::awaitable<bool> send_raw(std::vector<std::uint8_t> bytes) override {
    // Written below the WebSocket layer, so a script can send bytes that are no valid frame; over
    // TLS they are still encrypted.
    auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  asio::awaitable<std::optional<Message>> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    Message m;
    m.text = ws_.got_text();
    const auto* p = static_cast<const std::uint8_t*>(buffer.data().data());
    m.bytes.assign(p, p + buffer.size());
    co_return m;
  }
  std::size_t pings_seen() const override { return pings_; }
  void drop() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  websocket::stream<Next>& ws_;
  std::size_t pings_ = 0;
};

std::string http_answer(unsigned status, std::string_view reason, std::string_view content_type,
                        const std::vector<std::uint8_t>& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out.append(body.begin(), body.end());
  return out;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

template <class Next>
asio::awaitable<void> write_and_close(Next& stream, std::string raw) {
  // The result is not looked at, as the connection is closed either way. Shutdown and close act on
  // the TCP socket, so over TLS no close_notify is sent.
  co_await asio::async_write(stream, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
  error_code ignored;
  beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).close(ignored);
}

// The faithful relay on one upgraded connection.
template <class Next>
asio::awaitable<void> run_faithful(std::shared_ptr<TestRelay::Impl> impl, websocket::stream<Next>& ws,
                                   std::string protocol, bool authorized) {
  auto [tx, rx] = weftline_async::channel<Out>(64);
  auto conn = std::make_shared<Conn>(std::move(tx));
  conn->protocol = std::move(protocol);
  conn->authorized = authorized;
  // The writer: everything to this connection goes through its queue; it ends after a close
  // or a failed write.
  auto writer = [](websocket::stream<Next>* w, weftline_async::Receiver<Out> queue) -> asio::awaitable<void> {
    // The one place that sends messages on the stream, as Beast allows a single write at a time;
    // the reader and other connections just add to the queue.
    for (;;) {
      auto item = co_await queue.recv();
      if (!item) co_return;
      if (item->type == Out::Type::close) {
        co_await w->async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      w->binary(true);
      auto [ec, n] = co_await w->async_write(asio::buffer(item->bytes), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  auto reader = [](std::shared_ptr<TestRelay::Impl> im, websocket::stream<Next>& sock,
                   std::shared_ptr<Conn> self) -> asio::awaitable<void> {
  for (;;) {
    // Read straight into the vector that is forwarded.
    std::vector<std::uint8_t> bytes;
    auto buffer = asio::dynamic_buffer(bytes, 1 << 20);
    auto [ec, n] = co_await sock.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::shared_ptr<Conn> peer;
    bool joined = false;
    {
      // Looked up again for each message, since the joining may be done by the other connection's
      // reader.
      std::lock_guard lock(im->mutex);
      joined = self->joined;
      if (joined) peer = self->peer.lock();
    }
    if (joined) {
      if (!peer) break;
      if (sock.got_text()) continue;
      Out forward{Out::Type::binary, std::move(bytes)};
      // Awaited, so a slow peer holds back this reader instead of losing data.
      auto sent = co_await peer->out.send(std::move(forward));
      if (!sent) break;
      continue;
    }
    if (sock.got_text()) continue;
    auto m = relay::RelayMessage::decode(bytes);
    if (!m) {
      self->send(error_message(relay::RelayErrorCode::BadRequest));
      continue;
    }
    im->handle(self, *m);
  }
  std::shared_ptr<Conn> peer;
  {
    std::lock_guard lock(im->mutex);
    self->alive = false;
    peer = self->peer.lock();
  }
  // A joined pair ends together: the peer's writer closes its stream, which ends its reader too.
  if (peer) (void)peer->out.try_send(Out{Out::Type::close, {}});
  Out close{Out::Type::close, {}};
  // Without this entry the writer would go on waiting on its queue, whose sender self keeps alive,
  // and the && below would not complete.
  co_await self->out.send(std::move(close));
  };
  co_await (reader(impl, ws, conn) && writer(&ws, std::move(rx)));
}

template <class Next>
asio::awaitable<void> serve(std::shared_ptr<TestRelay::Impl> impl, Next stream) {
  // The request head, read raw so that tests can compare it byte for byte.
  std::string raw;
  // The read may run past the blank line: n counts up to and including it, and the bytes after it
  // are the start of the body. A head over 65536 bytes ends the connection.
  auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(raw, 65'536), "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  const std::string head = raw.substr(0, n);
  std::string rest = raw.substr(n);
  http::request_parser<http::string_body> parser;
  parser.eager(false);
  error_code pec;
  parser.put(asio::buffer(head), pec);
  if (pec && pec != http::error::need_more) co_return;
  auto req = parser.release();
  SeenRequest seen;
  seen.method = std::string(req.method_string());
  seen.target = std::string(req.target());
  seen.host = header_or_empty(req, http::field::host);
  if (auto it = req.find(http::field::sec_websocket_protocol); it != req.end()) seen.protocols = std::string(it->value());
  if (auto it = req.find(http::field::authorization); it != req.end()) seen.authorization = std::string(it->value());
  seen.raw_head = head;
  std::size_t content_length = 0;
  if (auto it = req.find(http::field::content_length); it != req.end()) content_length = std::stoul(std::string(it->value()));
  // Only bodies of 1 to 4095 bytes are read. With 600 announced and 100 already here, one full
  // read of 512 makes 612, and the cut below leaves 600.
  if (content_length > 0 && content_length < 4096) {
    while (rest.size() < content_length) {
      std::string more(512, '\0');
      auto [mec, mn] = co_await stream.async_read_some(asio::buffer(more), asio::as_tuple(asio::use_awaitable));
      if (mec) co_return;
      rest.append(more.data(), mn);
    }
    seen.body = rest.substr(0, content_length);
  }
  std::optional<Script> script;
  {
    std::lock_guard lock(impl->mutex);
    // Recorded before anything is answered, so a client that has its answer can rely on finding
    // the request in seen().
    impl->seen.push_back(seen);
    // The script runs under the mutex, so it must not call set_script(), seen() or issue_token(),
    // which lock it again. No result means that the faithful relay answers.
    if (impl->script) script = impl->script(seen);
  }

  if (script && script->kind == Script::Kind::raw) {
    co_await write_and_close(stream, script->raw);
    co_return;
  }
  if (script && script->kind == Script::Kind::silence) {
    // Hold the connection, answering nothing, until the client goes.
    std::array<char, 512> sink;
    for (;;) {
      auto [sec, sn] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (sec) co_return;
    }
  }

  const bool is_upgrade = websocket::is_upgrade(req);
  // A script of another kind than the two above goes straight to the upgrade: the token service,
  // the path, the token and the offered protocols are not checked for it.
  if (!script && seen.target == "/relay/v1/token") {
    // The token service.
    if (seen.method == "POST") {
      auto token = impl->issue();
      std::vector<weftline_protocol::cbor::Entry> map;
      map.emplace_back(1, weftline_protocol::cbor::Value::bytes(token));
      // The expiry is reckoned from the current request, here and in the check below; issued keeps
      // only the token bytes.
      map.emplace_back(2, weftline_protocol::cbor::Value::uint(unix_now() + impl->options.token_lifetime_secs));
      auto body = weftline_protocol::cbor::encode(weftline_protocol::cbor::Value::map(std::move(map)));
      co_await write_and_close(stream, http_answer(201, "Created", "application/cbor", body));
    } else if (seen.method == "GET" && seen.authorization && impl->token_issued(*seen.authorization)) {
      std::vector<weftline_protocol::cbor::Entry> map;
      map.emplace_back(2, weftline_protocol::cbor::Value::uint(unix_now() + impl->options.token_lifetime_secs));
      auto body = weftline_protocol::cbor::encode(weftline_protocol::cbor::Value::map(std::move(map)));
      co_await write_and_close(stream, http_answer(200, "OK", "application/cbor", body));
    } else {
      co_await write_and_close(stream, http_answer(401, "Unauthorized", "", {}));
    }
    co_return;
  }
  if (!script && (seen.target != "/relay/v1" || !is_upgrade)) {
    co_await write_and_close(stream, http_answer(404, "Not Found", "", {}));
    co_return;
  }
  bool authorized = false;
  // A connection without the header is let through unauthorized, and handle() then refuses the
  // messages that need a token unless the relay is open; a header with an unknown token fails
  // here, before the upgrade.
  if (!script && seen.authorization) {
    if (!impl->token_issued(*seen.authorization)) {
      co_await write_and_close(stream, http_answer(401, "Unauthorized", "", {}));
      co_return;
    }
    authorized = true;
  }
  std::optional<std::string> chosen;
  if (script) {
    chosen = script->protocol;
  } else if (seen.protocols) {
    std::string_view offers = *seen.protocols;
    // The client's order decides. With no extras configured, the offers weftline.v9, weftline.v1
    // lose the first entry, the blank before the second is stripped, and weftline.v1 is chosen.
    while (!offers.empty() && !chosen) {
      auto comma = offers.find(',');
      auto offer = offers.substr(0, comma);
      while (!offer.empty() && offer.front() == ' ') offer.remove_prefix(1);
      while (!offer.empty() && offer.back() == ' ') offer.remove_suffix(1);
      if (impl->served(offer)) chosen = std::string(offer);
      offers = comma == std::string_view::npos ? std::string_view() : offers.substr(comma + 1);
    }
    // Only a header with nothing served in it is refused; without the header the upgrade goes
    // ahead with no protocol.
    if (!chosen) {
      co_await write_and_close(stream, http_answer(400, "Bad Request", "", {}));
      co_return;
    }
  }

  websocket::stream<Next> ws(std::move(stream));
  ws.read_message_max(1 << 20);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(70'000);
  // No time limits and no pings of its own, so a quiet connection stays open as long as the test
  // wants, and pings come only from a script or the client.
  websocket::stream_base::timeout none{};
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  ws.set_option(none);
  ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
    if (chosen) res.set(http::field::sec_websocket_protocol, *chosen);
  }));
  auto open = std::make_shared<bool>(true);
  std::uint64_t dropper_id = 0;
  {
    std::lock_guard lock(impl->mutex);
    // The destructor has already taken the closers by then, so one added now would not be called.
    if (impl->stopped) co_return;
    dropper_id = ++impl->next_dropper;
    // Captures the stream by reference, so it runs on the stream's executor and checks open first:
    // that check and the clearing below happen on the same strand and cannot overlap.
    impl->droppers[dropper_id] = [&ws, open, ex = ws.get_executor()] {
      asio::dispatch(ex, [&ws, open] {
        if (!*open) return;
        error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
      });
    };
  }
  auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (!aec) {
    if (script) {
      ScriptSocket<Next> socket(ws);
      if (script->run) co_await script->run(socket);
    } else {
      co_await run_faithful(impl, ws, chosen.value_or(""), authorized);
    }
  }
  // The stream is going: its dropper must no longer touch it.
  *open = false;
  std::lock_guard lock(impl->mutex);
  impl->droppers.erase(dropper_id);
}

asio::awaitable<void> serve_tls(std::shared_ptr<TestRelay::Impl> impl, tcp::socket socket) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *impl->ssl);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  co_await serve(impl, std::move(stream));
}

// Runs one connection, then retires its closer: the socket is closed by then (on this strand),
// so the closer must leave its descriptor number alone.
asio::awaitable<void> closed_at_end(std::shared_ptr<TestRelay::Impl> impl, asio::awaitable<void> conn,
                                    std::shared_ptr<bool> open, std::uint64_t closer) {
  co_await std::move(conn);
  *open = false;
  std::lock_guard lock(impl->mutex);
  impl->droppers.erase(closer);
  // Counted down after the closer is retired, so a zero tells the destructor that the accepted
  // connections have finished.
  if (--impl->running == 0) impl->all_ended.notify_all();
}

}  // namespace

std::unique_ptr<TestRelay> TestRelay::start(const asio::any_io_executor& executor, RelayOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->executor = executor;
  impl->options = options;
  if (options.tls) {
    impl->ssl.emplace(asio::ssl::context::tls_server);
    // Both certificates come from the same CA, so the second fails on its name and not on its
    // issuer.
    auto cert = options.cert == RelayOptions::Cert::valid
                    ? impl->ca.issue({"localhost"}, {"127.0.0.1", "::1"})
                    : impl->ca.issue({"other.example"}, {});
    impl->ssl->use_certificate_chain(asio::buffer(cert.cert_pem));
    impl->ssl->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    if (options.tls11_only) {
      // OpenSSL 3 refuses TLS 1.0 and 1.1 at security level 1 and above, hence level 0 here and in
      // the cipher list.
      SSL_CTX_set_security_level(impl->ssl->native_handle(), 0);
      SSL_CTX_set_min_proto_version(impl->ssl->native_handle(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(impl->ssl->native_handle(), TLS1_1_VERSION);
      SSL_CTX_set_cipher_list(impl->ssl->native_handle(), "DEFAULT:@SECLEVEL=0");
    }
  }
  // Port 0 lets the system pick a free one, which is read back for url(). The socket listens from
  // here on, so a client may connect as soon as start() returns.
  impl->acceptor.emplace(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl->port = impl->acceptor->local_endpoint().port();
  asio::co_spawn(
      executor,
      [](std::shared_ptr<Impl> self) -> asio::awaitable<void> {
        for (;;) {
          // One strand per connection, so its reader, writer and closers do not run at the same
          // time even when the executor has several threads.
          auto strand = asio::make_strand(self->executor);
          tcp::socket socket(strand);
          auto [ec] = co_await self->acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          ++self->connection_count;
          socket.set_option(tcp::no_delay(true));
          // Every phase of the connection (TLS handshake, request head, answer) ends when the
          // relay stops: the closer shuts the socket down on its strand while it is open.
          auto open = std::make_shared<bool>(true);
          std::uint64_t closer = 0;
          {
            std::lock_guard lock(self->mutex);
            // Tested in the same locked step that adds the closer: either the destructor finds the
            // closer or this sees stopped.
            if (self->stopped) co_return;
            ++self->running;
            closer = ++self->next_dropper;
            // Moving the socket keeps its descriptor, so the number taken here stays right.
            // shutdown() makes pending operations end but leaves the descriptor to its owner.
            self->droppers[closer] = [open, fd = socket.native_handle(), strand] {
              asio::dispatch(strand, [open, fd] {
                if (*open) ::shutdown(fd, SHUT_RDWR);
              });
            };
          }
          std::optional<asio::awaitable<void>> conn;
          if (self->options.tls) {
            conn.emplace(serve_tls(self, std::move(socket)));
          } else {
            conn.emplace(serve(self, std::move(socket)));
          }
          asio::co_spawn(strand, closed_at_end(self, std::move(*conn), std::move(open), closer), asio::detached);
        }
      }(impl),
      asio::detached);
  return std::unique_ptr<TestRelay>(new TestRelay(std::move(impl)));
}

// Ends the connections, the slot timers and the acceptor in turn, then waits for the connections.
// When the executor is not running, or its only thread is the one in here, open connections cannot
// count down and the wait lasts its full two seconds.
TestRelay::~TestRelay() {
  std::map<std::uint64_t, std::function<void()>> droppers;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    droppers.swap(impl_->droppers);
  }
  for (auto& [id, drop] : droppers) drop();
  std::vector<std::weak_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(impl_->mutex);
    timers.swap(impl_->slot_timers);
  }
  for (auto& weak : timers) {
    // Posted to the timer's executor; the cancelled handler gets an error and returns without
    // sending a Timeout.
    if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
  // The copy of impl keeps the acceptor valid if this runs after the relay object has gone.
  // Closing it fails the pending accept, which ends the accept loop.
  asio::dispatch(impl_->acceptor->get_executor(), [impl = impl_] {
    error_code ignored;
    impl->acceptor->close(ignored);
  });
  // The closers run on the connections' strands; give them a moment to end every connection
  // (bounded, in case the run time is no longer running).
  std::unique_lock lock(impl_->mutex);
  impl_->all_ended.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->running == 0; });
}

std::string TestRelay::url() const {
  return (impl_->options.tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(impl_->port);
}
std::uint16_t TestRelay::port() const { return impl_->port; }
const TestCa& TestRelay::ca() const { return impl_->ca; }
void TestRelay::set_script(std::function<std::optional<Script>(const SeenRequest&)> script) {
  // Holds for requests whose head is read from now on; an empty function brings back the faithful
  // relay.
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}
std::vector<SeenRequest> TestRelay::seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}
std::vector<std::uint8_t> TestRelay::issue_token() { return impl_->issue(); }
// Counts accepted sockets, so one whose TLS handshake fails is in here but not in seen().
std::size_t TestRelay::connections() const { return impl_->connection_count; }

}  // namespace weftline_relay_testing
