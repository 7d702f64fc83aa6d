// Snapshots for the tray's tests: peers by a repeated id character, and a running engine.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quillmar_desktop/engine_bridge/model.hpp"

namespace tray_fixture {

namespace model = quillmar_desktop::engine_bridge::model;
namespace ipc = weftline_protocol::ipc;

inline std::string id_of(char c) { return std::string(32, c); }

inline model::PeerView peer(char id, std::string name, ipc::LinkState link,
                            ipc::PeerStatus state = ipc::PeerStatus::Trusted) {
  model::PeerView p;
  p.peer_id = id_of(id);
  p.name = std::move(name);
  p.state = state;
  p.link = link;
  p.policy.clip_send = true;  // as a newly paired device has it
  return p;
}

inline model::EngineSnapshot running(std::vector<model::PeerView> peers) {
  model::EngineSnapshot s;
  s.phase = model::Phase::Running;
  s.mode = model::Mode::Embedded;
  s.peers = std::move(peers);
  return s;
}

}  // namespace tray_fixture
