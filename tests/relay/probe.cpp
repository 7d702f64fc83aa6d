// Runs one relay client flow against any relay URL and prints one line.
//
//   quillmar-relay-probe URL [--root FILE]... [--token-hex HEX] MODE
//   MODE: open OFFER...   the chosen subprotocol, or the error text
//         register        the registration outcome's name
//         check           the check outcome's name (needs --token-hex)
//         loop [MIB]      listen, dial, accept, join and a transfer of MIB MiB: the figures
#include <openssl/rand.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "weftline_relay_client/connect.hpp"
#include "weftline_relay_client/listener.hpp"
#include "weftline_relay_client/token_api.hpp"
#include "weftline_transport/ws.hpp"

namespace asio = boost::asio;
namespace rc = weftline_relay_client;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

const char* name(rc::token_api::RegistrationOutcome::Kind k) {
  using K = rc::token_api::RegistrationOutcome::Kind;
  // Without a default label, a compiler that warns about unhandled enumerators points here when a
  // kind is added; at run time such a value ends at the question mark.
  switch (k) {
    case K::Registered: return "Registered";
    case K::RateLimited: return "RateLimited";
    case K::Busy: return "Busy";
    case K::IssuanceOff: return "IssuanceOff";
    case K::Overloaded: return "Overloaded";
    case K::Unexpected: return "Unexpected";
    case K::Unreachable: return "Unreachable";
    case K::TlsFailure: return "TlsFailure";
  }
  return "?";
}

const char* name(rc::token_api::CheckOutcome::Kind k) {
  using K = rc::token_api::CheckOutcome::Kind;
  switch (k) {
    case K::Valid: return "Valid";
    case K::Refused: return "Refused";
    case K::RateLimited: return "RateLimited";
    case K::Unreachable: return "Unreachable";
    case K::Unexpected: return "Unexpected";
  }
  return "?";
}

// Decodes two digits at a time: 0aff gives the bytes 10 and 255. An odd length such as abc, or a
// pair like zz on which stoi throws, gives nullopt; an empty text gives an empty vector, which
// still counts as a value.
std::optional<std::vector<std::uint8_t>> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    try {
      out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    } catch (...) {
      return std::nullopt;
    }
  }
  return out;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The parsed command line. An empty url or mode means it was not given; rest holds the words after
// the mode, which are the offers for open and the size for loop.
struct Args {
  std::string url;
  std::vector<std::vector<std::uint8_t>> roots;
  std::optional<std::vector<std::uint8_t>> token;
  std::string mode;
  std::vector<std::string> rest;
};

// Plays both ends against one relay: a listener and a dialer meet at a random rendezvous value,
// and the joined pair then carries a timed one-way transfer. A failing step returns its error text
// in place of the figures. The client is held by reference, so it must outlive this coroutine.
asio::awaitable<std::string> loop(const rc::connect::RelayClient& client, Args args) {
  std::size_t mib = args.rest.empty() ? 16 : std::stoul(args.rest[0]);
  // Registration is done before the first clock starts, so it is in none of the figures. If it
  // fails, the token stays empty and the flow goes on, which a relay that asks for no token still
  // serves.
  if (!args.token) {
    auto target = rc::token_api::ApiTarget::from_relay_url(args.url);
    if (target) {
      auto reg = co_await rc::token_api::register_token(client, *target);
      if (reg.kind == rc::token_api::RegistrationOutcome::Kind::Registered)
        args.token = std::vector<std::uint8_t>(reg.token->token.data(), reg.token->token.data() + 32);
    }
  }
  // Captures args by reference and reads the token when called, so it must come after the
  // registration above; listener and dialer each get a target of their own.
  auto make_target = [&] {
    rc::connect::RelayTarget t;
    t.url = args.url;
    if (args.token) t.token.emplace(std::span<const std::uint8_t>(*args.token));
    return t;
  };
  std::array<std::uint8_t, 32> rv{};
  RAND_bytes(rv.data(), 32);
  auto list = std::make_shared<std::vector<rc::listener::RendezvousValue>>();
  list->emplace_back(std::span<const std::uint8_t, 32>(rv));
  auto [values_tx, values_rx] = weftline_async::make_watch<rc::listener::RendezvousList>(list);
  auto ex = co_await asio::this_coro::executor;

  const auto t0 = Clock::now();
  auto [listener, incoming] = rc::listener::Listener::spawn(ex, client, make_target(), values_rx);
  auto status = listener->status();
  // The failure is looked at before each wait, so a listener that has already given up is reported
  // with its error name.
  while (status.borrow() != rc::listener::ControlStatus::Connected) {
    if (auto f = listener->failure().borrow()) co_return "listen failed: " + std::string(rc::error::name(*f));
    if (!co_await status.changed()) co_return "listener ended";
  }
  const double listen_ms = ms_since(t0);

  // Dialing starts only once the listener is connected, as a relay that knows no listener for the
  // value answers NoListener.
  const auto t1 = Clock::now();
  std::vector<std::string> offers{"weftline.v1"};
  auto dialed = co_await rc::connect::open_socket(client, make_target(), std::move(offers), true);
  if (!dialed) co_return dialed.error().display();
  weftline_protocol::relay::Dial dial;
  dial.rendezvous = rv;
  const weftline_protocol::relay::RelayMessage dial_message = dial;
  if (auto s = co_await rc::connect::send_message(dialed->socket, dial_message); !s) co_return s.error().display();
  if (auto w = co_await rc::connect::expect_waiting(dialed->socket); !w) co_return w.error().display();
  const double dial_ms = ms_since(t1);

  const auto t2 = Clock::now();
  auto in = co_await incoming.recv();
  if (!in) co_return "no incoming connection";
  auto join = [](weftline_transport::ws::RelaySocket* s) -> asio::awaitable<std::expected<void, rc::error::RelayClientError>> {
    auto r = co_await rc::connect::expect_message(std::chrono::seconds(25), *s);
    co_return r;
  };
  auto accept = [](const rc::listener::Incoming* i, const rc::listener::Listener* l)
      -> asio::awaitable<std::expected<weftline_transport::ws::RelaySocket, rc::error::RelayClientError>> {
    auto r = co_await i->accept(*l);
    co_return r;
  };
  // Both sides run at once, since the dialer gets its Joined only after the listener has accepted.
  // An error comes back as a value, not an exception, so both results are there to check.
  auto [joined, accepted] = co_await (join(&dialed->socket) && accept(&*in, listener.get()));
  if (!joined) co_return joined.error().display();
  if (!accepted) co_return accepted.error().display();
  const double accept_join_ms = ms_since(t2);

  weftline_transport::ByteStream a(weftline_transport::ws::WsStream::dialing(std::move(dialed->socket)));
  weftline_transport::ByteStream b(weftline_transport::ws::WsStream::accepting(std::move(*accepted)));
  // Of these 65537 bytes the first two, 0xff 0xff, read as a big-endian number are 65535, the
  // count of bytes that follow them.
  std::vector<std::byte> record(65'537, std::byte{0x5a});
  record[0] = record[1] = std::byte{0xff};
  // Whole records only: 16 MiB is 16777216 bytes, which divided by 65535 gives 256 records, so
  // 16776960 payload bytes, printed as 16.8 MB.
  const std::size_t records = mib * 1024 * 1024 / 65'535;
  const auto t3 = Clock::now();
  auto writer = [](weftline_transport::ByteStream* s, const std::vector<std::byte>* r, std::size_t n) -> asio::awaitable<bool> {
    const std::array<std::byte, 1> selector{std::byte{2}};
    if (!co_await weftline_transport::write_all(*s, selector)) co_return false;
    for (std::size_t i = 0; i < n; ++i)
      if (!co_await weftline_transport::write_all(*s, *r)) co_return false;
    co_return true;
  };
  auto reader = [](weftline_transport::ByteStream* s, std::size_t total) -> asio::awaitable<bool> {
    std::vector<std::byte> buf(131'072);
    std::size_t got = 0;
    // Counts bytes and ignores record borders, as one read can return part of a record. An end of
    // stream before the total is a failure.
    while (got < total) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) co_return false;
      got += *n;
    }
    co_return true;
  };
  // The reader's total includes the single byte sent ahead of the records: for 256 of them it is 1
  // + 256 * 65537 = 16777473. The clock therefore stops when the last byte has arrived, not when
  // it was written.
  auto [w, r] = co_await (writer(&a, &record, records) && reader(&b, 1 + records * 65'537));
  const double secs = std::chrono::duration<double>(Clock::now() - t3).count();
  if (!w || !r) co_return "transfer failed";
  const double mb = static_cast<double>(records * 65'535) / 1e6;
  char line[256];
  std::snprintf(line, sizeof line, "listen_ms=%.1f dial_ms=%.1f accept_join_ms=%.1f transfer_mb=%.1f transfer_mb_s=%.1f",
                listen_ms, dial_ms, accept_join_ms, mb, mb / secs);
  co_return std::string(line);
}

asio::awaitable<std::string> run(Args args) {
  auto client = rc::connect::RelayClient::create(args.roots);
  if (!client) co_return client.error().display();
  if (args.mode == "open") {
    rc::connect::RelayTarget target;
    target.url = args.url;
    if (args.token) target.token.emplace(std::span<const std::uint8_t>(*args.token));
    std::vector<std::string> offers = args.rest;
    auto s = co_await rc::connect::open_socket(*client, target, std::move(offers), args.token.has_value());
    co_return s ? s->subprotocol : s.error().display();
  }
  auto api = rc::token_api::ApiTarget::from_relay_url(args.url);
  if (args.mode == "register") {
    if (!api) co_return "invalid relay URL";
    auto reg = co_await rc::token_api::register_token(*client, *api);
    co_return name(reg.kind);
  }
  if (args.mode == "check") {
    if (!api) co_return "invalid relay URL";
    if (!args.token) co_return "a check needs --token-hex";
    weftline_protocol::secret::SecretBytes token(std::span<const std::uint8_t>(*args.token));
    auto r = co_await rc::token_api::send_request(*client, *api, &token);
    co_return name(rc::token_api::classify_check(std::move(r)).kind);
  }
  if (args.mode == "loop") {
    auto line = co_await loop(*client, std::move(args));
    co_return line;
  }
  co_return "unknown mode " + args.mode;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  int i = 1;
  // Options may stand anywhere; of the other words the first is the URL, the second the mode, and
  // the remainder go to the mode.
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      std::ifstream f(argv[++i], std::ios::binary);
      args.roots.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } else if (a == "--token-hex" && i + 1 < argc) {
      args.token = from_hex(argv[++i]);
    } else if (args.url.empty()) {
      args.url = a;
    } else if (args.mode.empty()) {
      args.mode = a;
    } else {
      args.rest.push_back(a);
    }
  }
  if (args.url.empty() || args.mode.empty()) {
    std::cerr << "usage: quillmar-relay-probe URL [--root FILE]... [--token-hex HEX] open OFFER...|register|check|loop [MIB]\n";
    return 2;
  }
  asio::thread_pool pool(2);
  // The main thread blocks here while the pool's two threads run the flow; an exception in it is
  // rethrown by get().
  auto line = asio::co_spawn(pool, run(std::move(args)), asio::use_future).get();
  std::cout << line << std::endl;
  // stop() drops work that is still queued or waiting, such as anything the loop's listener may
  // leave behind; join() alone would wait for it.
  pool.stop();
  pool.join();
  // Zero even when the flow failed: the caller has to read the printed line.
  return 0;
}
