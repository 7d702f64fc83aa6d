// Message decoding on arbitrary bytes, and every record, parameter and event reader on what
// decodes. A decoded message must encode to bytes that decode to the same encoding again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "weftline_protocol/ipc/event.hpp"
#include "weftline_protocol/ipc/ipc_message.hpp"
#include "weftline_protocol/ipc/settings_params.hpp"
#include "weftline_protocol/ipc/status_records.hpp"

namespace ipc = weftline_protocol::ipc;

namespace {

void check_round_trip(const ipc::IpcMessage& m) {
  auto body = m.encode();
  auto again = ipc::IpcMessage::decode(body.bytes());
  if (!again) std::abort();
  auto body2 = again->encode();
  if (!(body == body2)) std::abort();
}

void read_result(const weftline_protocol::cbor::Value& result) {
  using weftline_protocol::cbor::Value;
  (void)ipc::HelloResult::from_value(Value(result));
  (void)ipc::StatusResult::from_value(Value(result));
  (void)ipc::RelayProvisionResult::from_value(Value(result));
  (void)ipc::ClipSendCurrentResult::from_value(Value(result));
  (void)ipc::PeerInfo::from_value(Value(result), 2);
  (void)ipc::TransferInfo::from_value(Value(result), 2);
  (void)ipc::PairingInfo::from_value(Value(result), 2);
  (void)ipc::RelayInfo::from_value(Value(result), 2);
  (void)ipc::settings_map_from_value(Value(result), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = ipc::IpcMessage::decode(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  check_round_trip(*m);
  if (auto* r = std::get_if<ipc::IpcMessage::Request>(&m->body)) {
    (void)ipc::parse_settings_get_params(r->params);
    (void)ipc::parse_settings_set_params(r->params);
    (void)ipc::clip_send_current_peers(r->params);
  } else if (auto* r = std::get_if<ipc::IpcMessage::Response>(&m->body)) {
    if (r->result) read_result(*r->result);
  } else if (auto* e = std::get_if<ipc::IpcMessage::Event>(&m->body)) {
    // Every kind's reader on the same payload, not only the announced one.
    for (std::uint16_t kind = 0; kind <= ipc::IpcEvent::kKindCount + 1; ++kind) {
      auto decoded = ipc::IpcEvent::from_event(kind, e->payload);
      // What decodes must encode and decode to the same event at the newest minor; a settings
      // event leaves out the ids this engine does not know, so it is not compared.
      if (decoded && *decoded && kind != 10) {
        auto [k, payload] = (*decoded)->to_event_at(5);
        auto back = ipc::IpcEvent::from_event(k, std::move(payload));
        if (!back || !*back || !(**back == **decoded)) std::abort();
      }
    }
  }
  m->wipe();
  return 0;
}
