/*
 * Sends files to peers through the engine bridge and sums up the outcome, which `to_json` turns
 * into an event payload. Requests run one at a time, and a failed one is recorded without stopping
 * the rest.
 */
#include "quillmar_desktop/transfer_ui/send_files.hpp"

#include <algorithm>
#include <limits>

#include "quillmar_desktop/error_objects.hpp"

namespace quillmar_desktop::transfer_ui {

namespace {

// Stays at the maximum instead of wrapping to 0.
void count(std::uint32_t& n) {
  if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
}

}  // namespace

// "failedTotal" can exceed the length of "failed", since the list is capped and the count is not.
engine_bridge::model::Json to_json(const SendSummary& summary) {
  using engine_bridge::model::Json;
  Json failed = Json::array();
  for (const auto& f : summary.failed) {
    Json entry = Json::object();
    entry["peerId"] = f.peer_id;
    entry["fileName"] = f.file_name;
    entry["error"] = error_object(f.error);
    failed.push_back(std::move(entry));
  }
  Json j = Json::object();
  j["sent"] = summary.sent;
  j["folders"] = summary.folders;
  j["failed"] = std::move(failed);
  j["failedTotal"] = summary.failed_total;
  return j;
}

// Looser than `send_flow::is_peer_id`: any 32 ASCII characters pass.
bool is_ascii_peer_id(std::string_view text) noexcept {
  return text.size() == 32 && std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// "/a/b.txt/" gives "b.txt", while "/", "a/.." and an empty path give an empty name.
std::string file_name_of(const std::filesystem::path& path) {
  // The last component that is not "." or the empty name a trailing "/" leaves.
  std::filesystem::path last;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last.empty() || last == ".." || last == last.root_directory()) return {};
  return last.native();
}

boost::asio::awaitable<std::expected<SendSummary, SendError>> send_files(engine_bridge::EngineBridge& bridge,
                                                                         std::vector<std::string> peer_ids,
                                                                         std::vector<std::filesystem::path> files,
                                                                         std::uint32_t folders) {
  // One malformed id refuses the whole call before anything is sent.
  if (!std::ranges::all_of(peer_ids, [](const std::string& p) { return is_ascii_peer_id(p); }))
    co_return std::unexpected(SendError{SendError::Kind::Invalid, {}});
  SendSummary summary;
  summary.folders = folders;
  for (const auto& file : files) {
    // Two files for three peers make six requests, each counted as sent or failed.
    for (const auto& peer : peer_ids) {
      auto request = bridge.transfers(engine_bridge::transfers::Send{peer, file});
      auto reply = co_await std::move(request);
      if (reply) {
        count(summary.sent);
        continue;
      }
      count(summary.failed_total);
      // Past the cap a failure is still counted, but its details are dropped.
      if (summary.failed.size() < SendSummary::kMaxListed)
        summary.failed.push_back(SendFailure{peer, file_name_of(file), std::move(reply.error())});
    }
  }
  co_return summary;
}

}  // namespace quillmar_desktop::transfer_ui
