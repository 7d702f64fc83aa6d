// Turning chosen files and target peers into outgoing transfers, one request at a time, and
// the report of what happened.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_desktop/engine_bridge/requests.hpp"

namespace quillmar_desktop::transfer_ui {

using SendError = engine_bridge::TransferCommandError;

struct SendFailure {
  std::string peer_id;
  std::string file_name;  // raw bytes of the name; the JSON writer replaces invalid UTF-8
  SendError error;
  friend bool operator==(const SendFailure&, const SendFailure&) = default;
};

struct SendSummary {
  static constexpr std::size_t kMaxListed = 50;
  std::uint32_t sent = 0;
  std::uint32_t folders = 0;
  std::vector<SendFailure> failed;  // the first kMaxListed failures, in order
  std::uint32_t failed_total = 0;
  friend bool operator==(const SendSummary&, const SendSummary&) = default;
};

// {"sent", "folders", "failed": [{"peerId", "fileName", "error"}], "failedTotal"}
engine_bridge::model::Json to_json(const SendSummary& summary);

// What commands demand of a peer id before the engine judges it: 32 bytes, all ASCII.
bool is_ascii_peer_id(std::string_view text) noexcept;

// The path's last component when it is a normal name; empty for "/", ".." and the like.
std::string file_name_of(const std::filesystem::path& path);

// One TransferRequest::Send per file and peer (files outer, peers inner), each awaited before
// the next. A peer id that is not 32 ASCII bytes refuses the whole run as "invalid" first.
boost::asio::awaitable<std::expected<SendSummary, SendError>> send_files(engine_bridge::EngineBridge& bridge,
                                                                         std::vector<std::string> peer_ids,
                                                                         std::vector<std::filesystem::path> files,
                                                                         std::uint32_t folders);

}  // namespace quillmar_desktop::transfer_ui
