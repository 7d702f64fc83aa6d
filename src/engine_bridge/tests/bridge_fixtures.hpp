// Records and snapshots the bridge tests share.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "quillmar_desktop/engine_bridge/model.hpp"

namespace bridge_test {

namespace ipc = weftline_protocol::ipc;
namespace model = quillmar_desktop::engine_bridge::model;

// Repeats one letter 32 times, so different letters give different ids that are easy to spot in a
// failed comparison.
inline std::string peer_id(char c) { return std::string(32, c); }

// Trusted and directly linked unless a test says otherwise. The pairing time is a constant, so
// text made from the record is the same on each run.
inline ipc::PeerInfo peer(char id, std::string name, ipc::PeerStatus status = ipc::PeerStatus::Trusted,
                          ipc::LinkState link = ipc::LinkState::Direct) {
  ipc::PeerInfo p;
  p.peer_id = ipc::PeerId{peer_id(id)};
  p.name = std::move(name);
  p.status = status;
  p.link = link;
  p.fingerprint = "fp-" + std::string(1, id);
  p.paired_at = 1700000000000;
  return p;
}

// Sets byte 0 to the argument and byte 15 to 0xab with zeros elsewhere, so a form that cuts off or
// reverses the bytes shows up.
inline ipc::PairingHandle handle(std::uint8_t first) {
  ipc::PairingHandle h;
  h.bytes.fill(0);
  h.bytes[0] = first;
  h.bytes[15] = 0xab;
  return h;
}

inline ipc::PairingInfo pairing(std::uint8_t first, ipc::PairingState state) {
  ipc::PairingInfo p;
  p.handle = handle(first);
  p.state = state;
  return p;
}

// Only the first byte varies; the rest are 0x11.
inline ipc::TransferId transfer_id(std::uint8_t first) {
  ipc::TransferId t;
  t.bytes.fill(0x11);
  t.bytes[0] = first;
  return t;
}

inline ipc::RelayInfo relay(std::string url, ipc::RelayLinkStatus status, std::optional<char> supplier = {}) {
  ipc::RelayInfo r;
  r.url = std::move(url);
  r.status = status;
  // Without a supplier the field keeps its default.
  if (supplier) r.supplied_by = ipc::PeerId{peer_id(*supplier)};
  return r;
}

// A file that can't be opened reads as empty text, so the mistake shows up in the comparison that
// uses it.
inline std::string golden(const std::string& name) {
  std::ifstream in(std::string(QUILLMAR_TEST_DATA_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  // Line ends at the close of the file are stripped below, so a final newline added by an editor
  // makes no difference.
  std::string text = ss.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The fallback is not valid JSON, so a failed dump can't be mistaken for an expected text.
inline std::string text_of(const model::Json& j) { return model::dump(j).value_or("<dump failed>"); }

}  // namespace bridge_test
