// engine-host: a real engine on one state directory, serving its engine.sock, for system
// tests and benchmarks. It starts the engine as the desktop does, as a daemon unless told
// otherwise, prints one "ready" line, alone on standard output (its log goes to standard error),
// and runs until engine.stop, SIGTERM or SIGINT. The clipboard is the X display that DISPLAY
// names (none without it).
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/clipboard/native.hpp"
#include "weftline_core/config/config.hpp"
#include "weftline_core/embed/embed.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/seams/connect.hpp"
#include "weftline_core/keystore/os.hpp"
#include "weftline_core/version.hpp"
#include "weftline_log/log.hpp"

namespace {

namespace asio = boost::asio;
namespace engine = weftline_core::engine;
namespace embed = weftline_core::embed;

// One status covers bad arguments, unreadable inputs, a failed engine start and a socket that
// cannot be served, so standard error is what tells them apart. Zero is kept for --version and for
// an orderly stop.
constexpr int kExitStartFailed = 2;
constexpr std::string_view kUsage =
    "usage: engine-host <state-dir> [--listen ADDR] [--no-discovery] [--extra-root FILE]... [--fixed-incoming DIR] "
    "[--no-daemon] [--keepalive SECS] [--dead-peer SECS] [--backoff-cap SECS]";

// What parse() makes of the command line. An optional left empty means the flag was not given, and
// main then leaves the engine's own value in place.
struct Args {
  std::filesystem::path state_dir;
  // Port 0 lets the system choose a free port, so several hosts can run side by side; the ready
  // line reports the port in use.
  std::string listen = "127.0.0.1:0";
  bool discovery = true;
  std::vector<std::filesystem::path> extra_roots;
  std::optional<std::filesystem::path> fixed_incoming;
  bool daemon = true;
  // Shrunk limits for system tests: the sessions' keep-alive and dead-peer limit, the dialer's
  // longest back-off.
  std::optional<std::uint32_t> keepalive;
  std::optional<std::uint32_t> dead_peer;
  std::optional<std::uint32_t> backoff_cap;
};

// Accepts only a whole, non-zero decimal number that fits 32 bits. "5" gives 5, while "5s" stops
// before the end of the text, and "0", "-1", "" and "4294967296" are refused too.
std::optional<std::uint32_t> seconds_of(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

// Returns nothing for any argument it does not recognise, and main answers that with the usage
// text. Exactly one argument without a leading dash is taken, as the state directory; a second one
// is refused.
std::optional<Args> parse(int argc, char** argv) {
  Args a;
  bool have_dir = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option that needs a value matches only when an argument follows it. In "/tmp/x --listen"
    // nothing follows, so --listen drops through to the last branch and the parse fails.
    const bool has_value = i + 1 < argc;
    if (arg == "--listen" && has_value) {
      a.listen = argv[++i];
    } else if (arg == "--no-discovery") {
      a.discovery = false;
    } else if (arg == "--extra-root" && has_value) {
      a.extra_roots.emplace_back(argv[++i]);
    } else if (arg == "--fixed-incoming" && has_value) {
      a.fixed_incoming = argv[++i];
    } else if (arg == "--no-daemon") {
      a.daemon = false;
    } else if ((arg == "--keepalive" || arg == "--dead-peer" || arg == "--backoff-cap") && has_value) {
      auto v = seconds_of(argv[++i]);
      if (!v) return std::nullopt;
      (arg == "--keepalive" ? a.keepalive : arg == "--dead-peer" ? a.dead_peer : a.backoff_cap) = *v;
    } else if (!arg.starts_with("-") && !have_dir) {
      a.state_dir = arg;
      have_dir = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_dir) return std::nullopt;
  return a;
}

// An IPv6 address is bracketed so that its own colons stay apart from the one before the port, as
// in [::1]:4433.
std::string address_text(const weftline_transport::quic::SocketAddr& a) {
  const auto ip = a.address();
  return (ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" + std::to_string(a.port());
}

// Writes the message and, on a second line, the recovery key, then hands back the exit status for
// main to return.
int fail(const engine::EngineError& e) {
  std::cerr << "engine start failed: " << e.message() << "\nrecovery: " << engine::recovery_key(e.recovery())
            << std::endl;
  return kExitStartFailed;
}

// The lookup handed to the start-up loader. An unset variable gives nothing, a variable set to
// empty gives an empty string. The name is copied because getenv needs a terminated string, which
// a view does not promise.
std::optional<std::string> env_of(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before parse(), which refuses --version like any other unknown dashed argument.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "engine-host " << weftline_core::engine_version << std::endl;
    return 0;
  }
  auto args = parse(argc, argv);
  if (!args) {
    std::cerr << kUsage << std::endl;
    return kExitStartFailed;
  }
  // Standard output carries the ready line alone: whoever started the host reads it there.
  weftline_log::init_from_env(weftline_log::Output::Stderr);

  // The start-up configuration, as the desktop reads it.
  auto startup = embed::load_startup_at(args->state_dir, env_of);
  if (!startup) return fail(startup.error());
  auto listen = weftline_core::config::SocketAddress::parse(args->listen);
  if (!listen) {
    std::cerr << "engine-host: not a socket address: " << args->listen << "\n" << kUsage << std::endl;
    return kExitStartFailed;
  }
  std::vector<std::vector<std::uint8_t>> roots;
  for (const auto& path : args->extra_roots) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable root ends the start here, rather than leaving a host that runs without a root
    // it was told to use.
    if (!in) {
      std::cerr << "engine-host: cannot read " << path.string() << std::endl;
      return kExitStartFailed;
    }
    roots.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto store = weftline_core::keystore::os::select(startup->key_store == weftline_core::config::KeyStoreKind::File,
                                                  args->state_dir);
  if (!store) return fail(engine::EngineError::state(std::move(store.error())));

  embed::limit_heap_arenas();
  // Declared ahead of the engine, the signal set and the watcher, which all use its executor.
  // Locals are destroyed in reverse order, so the runtime outlives them.
  weftline_async::Runtime rt;
  // Discovery needs both the configuration and the command line to allow it: --no-discovery can
  // turn it off, but no flag turns it on against the configuration. For an IPv4 listen address
  // only the first four address bytes are used.
  auto options = embed::start_options(
      args->state_dir, *store, std::string(embed::kDesktopSoftware), startup->discovery && args->discovery,
      weftline_core::clipboard::NativeBackend::open(),
      weftline_transport::quic::SocketAddr(
          listen->family == weftline_core::config::SocketAddress::Family::V4
              ? asio::ip::address(asio::ip::address_v4(std::array<unsigned char, 4>{
                    listen->address[0], listen->address[1], listen->address[2], listen->address[3]}))
              : asio::ip::address(asio::ip::address_v6(listen->address)),
          listen->port));
  options.daemon = args->daemon;
  options.relay_roots = std::move(roots);
  options.incoming_dir = args->fixed_incoming;
  options.blocking_pool = rt.blocking_executor();
  // The services are replaced only when a limit was given. With --dead-peer 5 alone, the dead-peer
  // limit becomes 5 s and the other limits keep the defaults of ConnectLimits.
  if (args->keepalive || args->dead_peer || args->backoff_cap) {
    engine::seams::ConnectLimits limits;
    if (args->keepalive) limits.session.keepalive = std::chrono::seconds(*args->keepalive);
    if (args->dead_peer) limits.session.dead_peer = std::chrono::seconds(*args->dead_peer);
    if (args->backoff_cap) limits.dial.backoff_cap = std::chrono::seconds(*args->backoff_cap);
    options.services = engine::seams::standins(limits);
  }

  auto started = weftline_async::block_on(rt.executor(), embed::Engine::start(std::move(options)));
  if (!started) return fail(started.error());
  const auto& inner = started->inner();

  const auto ep = weftline_core::ipc::endpoint::endpoint_of(args->state_dir, ::geteuid());
  auto server = embed::Engine::serve_ipc(*started, ep);
  if (!server) {
    std::cerr << "engine-host: cannot serve " << ep.socket.string() << ": " << server.error().message() << std::endl;
    // The engine is already running at this point, so it is shut down before the process gives up.
    weftline_async::block_on(rt.executor(), started->shutdown());
    return kExitStartFailed;
  }

  // Stop on engine.stop, SIGTERM or SIGINT, whichever comes first.
  std::promise<void> stop;
  auto stopped = stop.get_future();
  // A signal and engine.stop can both arrive, and setting a promise twice throws. The flag lets
  // the first request through and ignores later ones.
  std::once_flag once;
  auto request_stop = [&] { std::call_once(once, [&] { stop.set_value(); }); };
  // Registered before the ready line is printed, so a caller that signals as soon as it has read
  // the line gets an orderly stop and not the signal's default action.
  asio::signal_set signals(rt.executor(), SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& e, int) {
    // Cancelling the set also completes this handler, with an error, and that must not count as a
    // request to stop.
    if (!e) request_stop();
  });
  // The lambda captures nothing and takes what it needs as parameters, because those are kept in
  // the coroutine's frame while the lambda object itself is gone after this statement.
  auto watcher = weftline_async::spawn(
      rt.executor(), [](weftline_async::WatchReceiver<bool> rx, std::function<void()> done) -> asio::awaitable<void> {
        // The value is tested before the first wait, so a stop requested before this task
        // subscribed is still seen. When changed() gives false the task ends without requesting a
        // stop.
        while (!rx.borrow()) {
          if (!co_await rx.changed()) co_return;
        }
        done();
      }(inner->stop_request.subscribe(), request_stop));

  // Printed once the socket is served and both ways to stop are in place. The flush matters: on a
  // pipe the line would otherwise stay in the buffer while the reader waits for it.
  std::cout << "ready socket=" << ep.socket.string() << " quic=" << address_text(inner->listen_addr)
            << " peer=" << inner->peer_id << std::endl;

  stopped.wait();
  // The stop sources go first, then the control socket, and the engine behind that socket last.
  signals.cancel();
  watcher.abort();
  weftline_async::block_on(rt.executor(), embed::Engine::stop_ipc(std::move(*server)));
  weftline_async::block_on(rt.executor(), started->shutdown());
  return 0;
}
