// The engine pumps: long-lived tasks that read the services' channels one item at a time, in
// channel order, and turn each item into the engine's reaction. A pump never ends on an error;
// it ends when its channel is closed and drained, or when shutdown aborts it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_core/engine/seams/services.hpp"
#include "weftline_core/db/dbq/stores.hpp"

namespace weftline_core::engine {
struct Inner;
}

namespace weftline_core::engine::pump {

inline constexpr std::string_view kTarget = "weftline_core::engine::pump";
inline constexpr std::uint8_t kClipboardItemFrame = 16;
inline constexpr std::uint32_t kStorageFailureCode = 302;
// At most this many received data chunks that wait in the hub's event queue together go to the
// transfer engine in one hand-over (512 KiB chunks: 8 MiB).
inline constexpr std::size_t kChunkBatch = 16;

boost::asio::awaitable<void> run(std::shared_ptr<Inner> inner, weftline_async::Receiver<seams::AppEvent> events);
boost::asio::awaitable<void> transfer_events(std::shared_ptr<Inner> inner,
                                             weftline_async::Receiver<seams::TransferEvent> events);
boost::asio::awaitable<void> clipboard_events(std::shared_ptr<Inner> inner,
                                              weftline_async::Receiver<seams::ClipboardEvent> events);
boost::asio::awaitable<void> store_notes(std::shared_ptr<Inner> inner,
                                         weftline_async::Receiver<db::dbq::stores::StoreNote> notes);
boost::asio::awaitable<void> mdns_results(std::shared_ptr<Inner> inner,
                                          weftline_async::Receiver<seams::DiscoveryEvent> results);
// Starts the network monitor with `interval` and reacts to each change it signals.
boost::asio::awaitable<void> network_changes(std::shared_ptr<Inner> inner, weftline_async::Clock::duration interval);

}  // namespace weftline_core::engine::pump
