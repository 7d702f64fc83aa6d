#include "weftline_discovery/backend.hpp"

#include "mdns/engine.hpp"
#include "weftline_async/task.hpp"

namespace weftline_discovery::backend {

namespace {

boost::asio::awaitable<void> browse_task(std::shared_ptr<mdns::Engine> engine,
                                         weftline_async::Sender<BrowseEvent> events) {
  for (;;) {
    auto r = co_await engine->next_result();
    if (!r) co_return;
    BrowseEvent ev;
    if (r->removed) {
      ev = record::Removed{record::instance_from_full_name(r->resolved.instance)};
    } else {
      r->resolved.instance = record::instance_from_full_name(r->resolved.instance);
      ev = std::move(r->resolved);
    }
    auto send = events.send(std::move(ev));
    if (!co_await std::move(send)) co_return;
  }
}

}  // namespace

std::expected<SystemMdns::Started, DiscoveryError> SystemMdns::start(const boost::asio::any_io_executor& executor,
                                                                     std::size_t buffer, Options options) {
  if (!executor) return std::unexpected(DiscoveryError::backend("no async runtime found"));
  auto clock = options.clock ? options.clock : std::make_shared<weftline_async::SystemClock>(executor);
  const mdns::Limits limits = options.limits ? *options.limits : mdns::Limits{};
  auto engine = mdns::Engine::create(executor, std::move(clock), limits);
  if (!engine) return std::unexpected(DiscoveryError::backend(engine.error()));
  if (auto b = (*engine)->browse(std::string(record::kServiceType)); !b) {
    (*engine)->shutdown();
    return std::unexpected(DiscoveryError::backend(b.error()));
  }
  auto [tx, rx] = weftline_async::channel<BrowseEvent>(std::max<std::size_t>(1, buffer));
  weftline_async::spawn(executor, browse_task(*engine, std::move(tx)));
  return Started{std::unique_ptr<SystemMdns>(new SystemMdns(std::move(*engine), options.served)), std::move(rx)};
}

SystemMdns::~SystemMdns() {
  (void)withdraw();
  engine_->shutdown();
}

std::expected<void, DiscoveryError> SystemMdns::publish(const LocalRecord& r) {
  mdns::ServiceDesc desc;
  desc.service_type = std::string(record::kServiceType);
  desc.instance = r.instance;
  desc.host = record::host_name(r.instance);
  desc.port = r.port;
  desc.txt = {"v=1", "t=" + r.tag};
  desc.host_ttl = record::kHostRecordTtl;
  desc.service_ttl = record::kServiceRecordTtl;
  desc.v4 = served_.v4;
  desc.v6 = served_.v6;
  const std::string full = desc.full_name();
  if (registered_ && *registered_ != full) {
    if (auto w = withdraw(); !w) return w;
  }
  if (auto reg = engine_->register_service(std::move(desc)); !reg) {
    return std::unexpected(DiscoveryError::backend(reg.error()));
  }
  registered_ = full;
  return {};
}

std::expected<void, DiscoveryError> SystemMdns::withdraw() {
  auto name = std::move(registered_);
  registered_.reset();
  if (!name) return {};
  if (auto r = engine_->unregister(*name); !r) return std::unexpected(DiscoveryError::backend(r.error()));
  return {};
}

}  // namespace weftline_discovery::backend
