// One client connection of the control server: the first message must be a hello request;
// then every request runs concurrently (at most 64 in flight), its reply queued in the
// client's outbox in the order the answers finish; one writer drains the outbox to the socket.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "weftline_async/clock.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_core/ipc/outbox.hpp"
#include "weftline_core/ipc/session.hpp"

namespace weftline_core::ipc::serve {

using Stream = boost::asio::local::stream_protocol::socket;
using Duration = std::chrono::steady_clock::duration;

struct Limits {
  std::size_t connections = 64;        // served at once
  std::size_t requests_in_flight = 64;  // per connection
  Duration first_message = std::chrono::seconds(10);
  Duration accept_pause = std::chrono::milliseconds(50);
  Duration answer_grace = std::chrono::seconds(2);  // for answers in flight when closing
  Duration writer_grace = std::chrono::seconds(2);  // for the writer to flush when closing
  Duration stop_grace = std::chrono::seconds(4);    // for client tasks when the server stops
  // How often a writer stuck in one write looks whether its outbox overflowed meanwhile.
  Duration stall_check = std::chrono::milliseconds(250);
};

// The longest error message a reply carries.
inline constexpr std::size_t kMaxErrorMessage = 512;

// Cuts an error message to the longest prefix of at most kMaxErrorMessage bytes that ends at
// a character boundary (the in-process client does the same, so both modes agree).
void cut_error_message(std::string& text);

// Frames the reply to request `id` and pushes it (not droppable): an API error with its text
// cut to 512 bytes at a character boundary, or the result; a reply over the frame limit
// becomes error 6 "the result exceeds the IPC message limit".
PushOutcome answer(Outbox& outbox, std::uint32_t id, DispatchOutcome outcome);

// Writes the outbox's frames to the connection until the outbox is closed and drained, a
// write fails, or (while `closing` is false) the outbox overflowed under a write that makes
// no progress; then shuts the sending direction down.
boost::asio::awaitable<void> outbox_writer(Stream write_half, std::shared_ptr<Outbox> outbox,
                                           std::shared_ptr<std::atomic<bool>> closing,
                                           std::shared_ptr<weftline_async::Clock> clock, Limits limits);

// Serves one accepted connection until the client, a refused message, the writer or the
// shutdown flag ends it.
// Tasks it starts (writer, reader, answers) run on `executor`.
boost::asio::awaitable<void> serve_client(Stream stream, SessionOpener opener, weftline_async::WatchReceiver<bool> shutdown,
                                          std::shared_ptr<weftline_async::Clock> clock, Limits limits,
                                          boost::asio::any_io_executor executor);

}  // namespace weftline_core::ipc::serve
