// Sending the clipboard to the default peer from the tray, and telling the user how it went.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quillmar_desktop/app.hpp"
#include "quillmar_desktop/engine_bridge/requests.hpp"

namespace quillmar_desktop::tray::clip_now {

// How long the engine has to answer; after that the user is told it may not have gone out.
inline constexpr std::chrono::seconds kAnswerLimit{15};

// The answers the user sees, one per way the request can end.
enum class Answer : std::uint8_t { Sent, Empty, TooLarge, Unavailable, NotDelivered, SyncOff, NotSent, NoAnswer };

std::string answer_text(Answer answer);
// The answer to a reply that came in time.
Answer answer_for(const engine_bridge::ClipboardReply& reply) noexcept;

// Sends the current clipboard text to `target`, waits at most `kAnswerLimit` for the engine,
// then clears the tray's clip-now flag and shows the answer as a notification. The caller has
// set the flag; it is cleared however this ends, also when the task is aborted or the
// returned awaitable is dropped unstarted.
boost::asio::awaitable<void> run(std::shared_ptr<engine_bridge::EngineBridge> bridge, std::shared_ptr<TrayState> tray,
                                 App app, std::string target);

}  // namespace quillmar_desktop::tray::clip_now
