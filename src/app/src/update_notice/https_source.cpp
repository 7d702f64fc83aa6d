#include "quillmar_desktop/update_notice/https_source.hpp"

#include <fmt/format.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <thread>

#include "weftline_transport/tcp_connect.hpp"
#include "weftline_transport/tls_client.hpp"

namespace quillmar_desktop::update_notice {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

struct Target {
  std::string host;         // to resolve and to verify; IPv6 without brackets
  std::string host_header;  // as written in the address
  std::string port = "443";
  std::string path = "/";
};

std::optional<Target> parse_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size() || !boost::algorithm::iequals(url.substr(0, scheme.size()), scheme))
    return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  Target t;
  if (slash != std::string_view::npos) {
    auto rest = url.substr(slash);
    rest = rest.substr(0, rest.find('#'));
    t.path = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
  }
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  t.host_header = std::string(authority);
  std::string_view host = authority, port;
  if (authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  t.host = std::string(host);
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    t.port = std::string(port);
  }
  return t;
}

// A redirect's Location against the address it came from; plain HTTP and anything
// unreadable give nothing.
std::optional<Target> follow(const Target& from, std::string_view location) {
  if (location.starts_with("//")) return parse_https("https:" + std::string(location));
  if (location.find("://") != std::string_view::npos) return parse_https(location);
  Target t = from;
  if (location.starts_with("/")) {
    t.path = std::string(location);
  } else {
    const auto base = from.path.substr(0, from.path.find('?'));
    t.path = base.substr(0, base.rfind('/') + 1) + std::string(location);
  }
  return t;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_json(std::string_view content_type) {
  return boost::algorithm::iequals(trim(content_type.substr(0, content_type.find(';'))), "application/json");
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One connection; a deadline closes it from the fetch's own thread.
struct Connection {
  Connection(asio::io_context& io, asio::ssl::context& tls)
      : stream(tcp::socket(io), tls),
        lookup_wait(std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max())) {}
  asio::ssl::stream<tcp::socket> stream;
  // Ends when the name lookup answers, or when a deadline closes the connection first.
  std::shared_ptr<asio::steady_timer> lookup_wait;
  void close() {
    error_code ignored;
    lookup_wait->cancel();
    stream.next_layer().close(ignored);
  }
};

// The fetch's io_context for whoever posts to it from another thread, until the fetch stops
// running it.
struct Home {
  explicit Home(asio::io_context* i) : io(i) {}
  std::mutex mutex;
  asio::io_context* io;
};

// Arms a deadline on `clock` that closes whatever connection `current` names then. The clock
// may fire on another thread: the close is posted to the fetch's own thread, and never after
// the deadline is gone.
class Deadline {
 public:
  Deadline(weftline_async::Clock& clock, asio::io_context& io, std::shared_ptr<Connection*> current,
           weftline_async::Clock::duration limit)
      : signal_(std::make_shared<asio::cancellation_signal>()), target_(std::make_shared<Home>(&io)) {
    clock.async_wait_until(
        clock.now() + limit,
        asio::bind_cancellation_slot(signal_->slot(), [t = target_, current, keep = signal_](error_code ec) {
          if (ec) return;
          std::lock_guard lock(t->mutex);
          if (!t->io) return;
          asio::post(*t->io, [current] {
            if (*current) (*current)->close();
          });
        }));
  }
  ~Deadline() {
    {
      std::lock_guard lock(target_->mutex);
      target_->io = nullptr;
    }
    signal_->emit(asio::cancellation_type::terminal);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
  std::shared_ptr<Home> target_;
};

struct Answer {
  FetchResult result = Failed{};
  std::optional<Target> redirect;
};

// The source's name lookups, one at a time. Each runs on a thread of its own: getaddrinfo
// cannot be interrupted, and Asio's resolver would keep the fetch waiting for it past any
// deadline. A check that asks while a lookup of the same host runs takes that lookup's answer
// (during a name-service outage every "Check now" would otherwise leave one more thread behind
// in getaddrinfo); one for another host waits its turn. A fetch that stopped waiting (its
// deadline closed the connection) is left out of the answer, and a host nobody waits for any
// more is not looked up.
class Lookups {
 public:
  explicit Lookups(NameLookup lookup) : state_(std::make_shared<State>(std::move(lookup))) {}

  // Asks for `host`; the answer is posted to the fetch's thread while it runs and wakes `wait`.
  void ask(std::string host, std::shared_ptr<Home> home, std::shared_ptr<std::optional<std::vector<std::string>>> answer,
           std::weak_ptr<asio::steady_timer> wait) {
    std::lock_guard lock(state_->mutex);
    state_->waiting.push_back({std::move(host), std::move(home), std::move(answer), std::move(wait)});
    if (state_->running) return;
    state_->running = true;
    std::thread([state = state_] { serve(*state); }).detach();
  }

 private:
  struct Waiter {
    std::string host;
    std::shared_ptr<Home> home;
    std::shared_ptr<std::optional<std::vector<std::string>>> answer;  // the fetch's thread only
    std::weak_ptr<asio::steady_timer> wait;
  };
  struct State {
    explicit State(NameLookup l) : lookup(std::move(l)) {}
    const NameLookup lookup;
    std::mutex mutex;
    bool running = false;
    std::vector<Waiter> waiting;
  };

  static bool gone(const Waiter& w) {
    std::lock_guard lock(w.home->mutex);
    return w.home->io == nullptr;
  }

  // Looks up one host after another until nobody waits.
  static void serve(State& state) {
    for (;;) {
      std::string host;
      {
        std::lock_guard lock(state.mutex);
        std::erase_if(state.waiting, gone);
        if (state.waiting.empty()) {
          state.running = false;
          return;
        }
        host = state.waiting.front().host;
      }
      auto addresses = state.lookup(host);
      std::vector<Waiter> done;
      {
        std::lock_guard lock(state.mutex);
        auto same = std::stable_partition(state.waiting.begin(), state.waiting.end(),
                                          [&](const Waiter& w) { return w.host != host; });
        std::move(same, state.waiting.end(), std::back_inserter(done));
        state.waiting.erase(same, state.waiting.end());
      }
      for (auto& w : done) {
        std::lock_guard lock(w.home->mutex);
        if (!w.home->io) continue;
        asio::post(*w.home->io, [answer = w.answer, timer = w.wait, addresses]() mutable {
          *answer = std::move(addresses);
          if (auto t = timer.lock()) t->cancel();
        });
      }
    }
  }

  std::shared_ptr<State> state_;
};

using LookupAnswer = std::shared_ptr<std::optional<std::vector<std::string>>>;

// Asks for the addresses of `host`; `answered` waits for them.
LookupAnswer ask_lookup(Lookups& lookups, const std::string& host, const std::shared_ptr<Home>& home,
                        const std::shared_ptr<asio::steady_timer>& wait) {
  auto answer = std::make_shared<std::optional<std::vector<std::string>>>();
  lookups.ask(host, home, answer, wait);
  return answer;
}

// The addresses asked for, or none when the connection's deadline closed it first: the lookup
// then finishes on its own and its answer is dropped. The answer is posted to this thread, so
// it cannot arrive before this waits for it.
asio::awaitable<std::vector<std::string>> answered(LookupAnswer answer, const std::shared_ptr<asio::steady_timer>& wait) {
  (void)co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return answer->value_or(std::vector<std::string>{});
}

// The looked-up addresses with the target's port, in their order.
tcp::resolver::results_type endpoints_of(const std::vector<std::string>& addresses, const Target& target) {
  const auto port = std::stoul(target.port);  // at most five digits
  std::vector<tcp::endpoint> endpoints;
  if (port > 65535) return {};
  for (const auto& text : addresses) {
    error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (!ec) endpoints.emplace_back(address, static_cast<std::uint16_t>(port));
  }
  return tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), target.host, target.port);
}

class HttpsSource final : public NoticeSource {
 public:
  HttpsSource(std::string url, weftline_transport::tls::ClientTls tls, std::shared_ptr<weftline_async::Clock> clock,
              NameLookup lookup)
      : url_(std::move(url)), tls_(std::move(tls)), clock_(std::move(clock)), lookups_(std::move(lookup)) {}

  FetchResult fetch() override {
    auto start = parse_https(url_);
    if (!start) return Failed{};
    asio::io_context io;
    auto home = std::make_shared<Home>(&io);
    auto clock = clock_ ? clock_ : std::make_shared<weftline_async::SystemClock>(io.get_executor());
    FetchResult result = Failed{};
    asio::co_spawn(io, run(io, home, *clock, *start), [&result](std::exception_ptr e, FetchResult r) {
      if (!e) result = r;
    });
    io.run();
    std::lock_guard lock(home->mutex);
    home->io = nullptr;
    return result;
  }

 private:
  asio::awaitable<FetchResult> run(asio::io_context& io, std::shared_ptr<Home> home, weftline_async::Clock& clock,
                                   Target target) {
    auto current = std::make_shared<Connection*>(nullptr);
    const auto until = clock.now() + HttpsLimits::kExchange;
    Deadline whole(clock, io, current, HttpsLimits::kExchange);
    for (int redirects = 0;; ++redirects) {
      // A redirect followed after the whole deadline passed between two connections.
      if (clock.now() >= until) co_return Failed{};
      Connection connection(io, tls_.context());
      *current = &connection;
      auto answer = co_await exchange(io, home, clock, current, connection, target);
      *current = nullptr;
      if (!answer.redirect) co_return answer.result;
      if (redirects == HttpsLimits::kRedirects) co_return Failed{};
      target = std::move(*answer.redirect);
    }
  }

  asio::awaitable<Answer> exchange(asio::io_context& io, const std::shared_ptr<Home>& home,
                                   weftline_async::Clock& clock, std::shared_ptr<Connection*> current, Connection& c,
                                   const Target& target) {
    {
      // Asked before the deadline is armed: once this check waits on the clock it is also among
      // the lookup's waiters, which is what a test of shared lookups waits for.
      auto asked = ask_lookup(lookups_, target.host, home, c.lookup_wait);
      Deadline connecting(clock, io, current, HttpsLimits::kConnect);
      const auto found = co_await answered(std::move(asked), c.lookup_wait);
      const auto addresses = endpoints_of(found, target);
      if (addresses.empty()) co_return Answer{};
      auto cec = co_await weftline_transport::tcp::connect_any(c.stream.next_layer(), addresses);
      if (cec) co_return Answer{};
      if (!weftline_transport::tls::prepare_client_ssl(c.stream.native_handle(), target.host)) co_return Answer{};
      auto [hec] =
          co_await c.stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return Answer{};
    }
    // Exactly these headers: nothing about the device goes out.
    const auto request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nuser-agent: quillmar-desktop\r\naccept: application/json\r\n"
        "accept-encoding: identity\r\n\r\n",
        target.path, target.host_header);
    auto [wec, written] =
        co_await asio::async_write(c.stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) co_return Answer{};

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(HttpsLimits::kHead);
    parser.body_limit(boost::none);
    auto [hrec, head_bytes] =
        co_await http::async_read_header(c.stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)head_bytes;
    if (hrec) co_return Answer{};
    const auto& head = parser.get();
    const unsigned status = head.result_int();
    if (is_redirect(status)) {
      auto location = head.find(http::field::location);
      if (location == head.end()) co_return Answer{};
      auto next = follow(target, std::string_view(location->value().data(), location->value().size()));
      if (!next) co_return Answer{};
      co_return Answer{Failed{}, std::move(next)};
    }
    if (status == 404) co_return Answer{NoInformation{}, std::nullopt};
    if (status != 200) co_return Answer{};
    auto type = head.find(http::field::content_type);
    if (type == head.end() || !is_json(std::string_view(type->value().data(), type->value().size())))
      co_return Answer{};
    if (auto encoding = head.find(http::field::content_encoding);
        encoding != head.end() &&
        !boost::algorithm::iequals(trim(std::string_view(encoding->value().data(), encoding->value().size())),
                                   "identity"))
      co_return Answer{};
    if (auto length = parser.content_length(); length && *length > HttpsLimits::kBody) co_return Answer{};
    parser.body_limit(HttpsLimits::kBody);
    auto [brec, body_bytes] = co_await http::async_read(c.stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)body_bytes;
    if (brec && !parser.is_done()) co_return Answer{};
    const auto& body = parser.get().body();
    if (body.size() > HttpsLimits::kBody) co_return Answer{};
    co_return Answer{parse_notice({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}), std::nullopt};
  }

  const std::string url_;
  const weftline_transport::tls::ClientTls tls_;
  const std::shared_ptr<weftline_async::Clock> clock_;
  Lookups lookups_;
};

}  // namespace

std::vector<std::string> system_lookup(const std::string& host) {
  asio::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  const auto results = resolver.resolve(host, "", ec);
  std::vector<std::string> addresses;
  if (ec) return addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
  return addresses;
}

std::expected<std::shared_ptr<NoticeSource>, std::string> https_source(
    std::string url, std::span<const std::vector<std::uint8_t>> extra_roots,
    std::shared_ptr<weftline_async::Clock> clock, NameLookup lookup) {
  auto tls = weftline_transport::tls::ClientTls::create(extra_roots);
  if (!tls) return std::unexpected(std::move(tls.error()));
  return std::make_shared<HttpsSource>(std::move(url), std::move(*tls), std::move(clock), std::move(lookup));
}

}  // namespace quillmar_desktop::update_notice
