// settings.get and settings.set. The checks, the commit and the in-memory change are the
// settings module's; here the request is read, and a committed change reaches the clipboard
// engine, the session hub, the transfer engine and the subscribed clients.
#include "handlers.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/engine/conditions.hpp"
#include "weftline_core/engine/settings.hpp"
#include "weftline_protocol/ipc/settings_params.hpp"

namespace weftline_core::engine::api::handlers {

namespace asio = boost::asio;
namespace pipc = weftline_protocol::ipc;

namespace {

constexpr std::uint16_t kClipboardSync = 1;
constexpr std::uint16_t kMaxClipboardSize = 2;
constexpr std::uint16_t kDeliverLatest = 4;
constexpr events::IpcMinor kSettingsEventMinor = 1;

// From the commit to the published event; run as a task of its own so that a request whose
// caller goes still finishes what it committed.
asio::awaitable<Outcome> update(std::shared_ptr<Inner> inner, events::IpcMinor minor,
                                std::vector<settings::SettingChange> changes) {
  auto updating = inner->settings->update(inner->pool, minor, std::move(changes));
  auto updated = co_await std::move(updating);
  if (!updated) {
    if (auto* refusal = std::get_if<ApiError>(&updated.error())) co_return refuse(std::move(*refusal));
    inner->conditions->set(conditions::Condition::StorageFailure, true);
    co_return refuse(ApiError(ErrorCode::StorageFailure));
  }
  inner->conditions->set(conditions::Condition::StorageFailure, false);
  if (updated->changed.empty()) co_return no_result();
  const auto& s = *inner->settings;
  bool refresh_info = false;
  bool tell_transfers = false;
  for (const auto& c : updated->changed) {
    switch (c.id) {
      case kClipboardSync:
        if (inner->clipboard) inner->clipboard->set_sync(s.clipboard_sync());
        break;
      case kMaxClipboardSize:
        if (inner->clipboard) inner->clipboard->set_max_size(s.max_clipboard_size());
        refresh_info = true;
        break;
      case kDeliverLatest:
        if (inner->clipboard) {
          const bool on = s.deliver_latest_on_reconnect();
          inner->clipboard->set_deliver_latest(on);
          if (!on) inner->clipboard->discard_kept();
        }
        break;
      case settings::kIncomingDirId:
      case settings::kMarginId:
        tell_transfers = true;
        break;
      default:
        break;
    }
  }
  if (refresh_info && inner->hub) inner->hub->set_info(inner->local_info());
  if (tell_transfers && inner->transfers) {
    // A failure stays the transfer engine's: the settings are stored either way.
    auto telling = inner->transfers->set_receiver_rules({s.incoming_dir(), s.min_free_space_margin()});
    (void)co_await std::move(telling);
  }
  inner->events->publish_filtered(pipc::IpcEvent{pipc::events::SettingsChanged{updated->items()}},
                                  kSettingsEventMinor, {});
  co_return no_result();  // the update lock goes with `updated`
}

}  // namespace

asio::awaitable<Outcome> settings_get(ApiSession& s, Params p) {
  auto wanted = pipc::parse_settings_get_params(p.release());
  if (!wanted) co_return refuse(ApiError::from(wanted.error()));
  auto items = s.inner()->settings->snapshot(s.minor(), *wanted);
  std::vector<weftline_protocol::cbor::Entry> out;
  out.push_back({1, pipc::settings_map_to_value(items)});
  co_return answer(weftline_protocol::cbor::Value::map(std::move(out)));
}

asio::awaitable<Outcome> settings_set(ApiSession& s, Params p) {
  auto changes = pipc::parse_settings_set_params(p.release());
  if (!changes) co_return refuse(ApiError::from(changes.error()));
  auto task = weftline_async::spawn(s.inner()->runtime, update(s.inner(), s.minor(), std::move(*changes)));
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  if (!joined) co_return refuse(ApiError(ErrorCode::StorageFailure));
  co_return std::move(*joined);
}

}  // namespace weftline_core::engine::api::handlers
