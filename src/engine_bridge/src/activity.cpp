/*
 * Turns clipboard events into numbered log entries and writes the log as JSON for the page.
 * record_clipboard_activity gets an entry from entry_of, numbers it, stores it and returns a copy
 * for the caller to announce. Recording takes no lock of its own, whereas
 * SharedActivityLog::to_json holds its mutex while it reads.
 */
#include "quillmar_desktop/engine_bridge/activity.hpp"

#include <limits>

namespace quillmar_desktop::engine_bridge::model {

namespace {

std::vector<std::string> texts(const std::vector<ipc::PeerId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.text);
  return out;
}

std::optional<ClipboardActivity> entry_of(const ipc::IpcEvent& event, std::uint64_t limit, std::uint64_t now_ms) {
  if (const auto* r = std::get_if<ipc::events::ClipboardReceived>(&event.event)) {
    ClipboardActivity a;
    a.kind = ActivityKind::Received;
    // The engine's own time wins; the local clock only fills in when the event has none.
    a.at = r->received_at.value_or(now_ms);
    a.peers = {r->from.text};
    a.len = r->length;
    a.applied = r->applied;
    if (r->item_id) a.event_id = hex(r->item_id->bytes);
    return a;
  }
  if (const auto* s = std::get_if<ipc::events::ClipboardSent>(&event.event)) {
    ClipboardActivity a;
    a.at = now_ms;
    a.len = s->length;
    // A partial delivery counts as Sent and lists only the peers reached: sent_to {A} with
    // not_sent_to {B} gives Sent with peers {A}.
    if (!s->sent_to.empty()) {
      a.kind = ActivityKind::Sent;
      a.peers = texts(s->sent_to);
    } else if (!s->not_sent_to.empty()) {
      a.kind = ActivityKind::NotSent;
      a.peers = texts(s->not_sent_to);
      a.limit = limit;
    } else {
      // With no peer in either list there is nothing to show, and no sequence number is used up.
      return std::nullopt;
    }
    return a;
  }
  return std::nullopt;
}

}  // namespace

std::string_view name(ActivityKind v) noexcept {
  switch (v) {
    case ActivityKind::Received:
      return "received";
    case ActivityKind::Sent:
      return "sent";
    case ActivityKind::NotSent:
      return "notSent";
  }
  return "received";
}

Json to_json(const ClipboardActivity& a) {
  Json j = Json::object();
  j["seq"] = a.seq;
  j["kind"] = name(a.kind);
  j["at"] = a.at;
  j["peers"] = a.peers;
  j["len"] = a.len;
  j["eventId"] = a.event_id ? Json(*a.event_id) : Json(nullptr);
  j["applied"] = a.applied;
  j["limit"] = a.limit ? Json(*a.limit) : Json(nullptr);
  return j;
}

std::optional<ClipboardActivity> record_clipboard_activity(ClipboardActivityLog& log, const ipc::IpcEvent& event,
                                                           std::uint64_t limit, std::uint64_t now_ms) {
  auto entry = entry_of(event, limit, now_ms);
  if (!entry) return std::nullopt;
  entry->seq = log.next_seq;
  // Stops at the maximum instead of wrapping to 0, so a later entry never gets a smaller number.
  if (log.next_seq != std::numeric_limits<std::uint64_t>::max()) ++log.next_seq;
  while (!log.entries.empty() && log.entries.size() >= log.limits.max_entries) log.entries.pop_front();
  log.entries.push_back(*entry);
  return entry;
}

Json SharedActivityLog::to_json() const {
  Json out = Json::array();
  std::lock_guard lock(mutex_);
  // The qualifier is needed: inside this member function, plain to_json would find the member and
  // not the free function.
  for (const auto& e : log_.entries) out.push_back(model::to_json(e));
  return out;
}

}  // namespace quillmar_desktop::engine_bridge::model
