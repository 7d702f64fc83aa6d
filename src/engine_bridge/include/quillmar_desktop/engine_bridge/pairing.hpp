// Pairing requests through the bridge: invitations with their QR path, joins, confirmations,
// cancellations and policy changes. The last invitation's link is kept here (never in an
// answer) for a private copy to the clipboard.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "weftline_core/engine/engine.hpp"
#include "weftline_core/ipc/client.hpp"

namespace quillmar_desktop::engine_bridge::pairing {

struct KeptInvitation {
  weftline_protocol::secret::SecretString link;
  ipc::PairingHandle handle;
};

struct QrCode {
  std::uint32_t size = 0;
  std::string path;
};

// The QR code of `link` (one segment, level M raised while it fits, automatic mask) as an SVG
// path of its dark runs, row by row, without a quiet zone. None when it does not fit version 40.
// No copy of the link's text is left unwiped on the heap.
std::optional<QrCode> qr_path(const weftline_protocol::secret::SecretString& link);

// Performs one pairing request. `embedded` tells whether the engine runs in this application.
boost::asio::awaitable<PairingReply> handle_request(PairingRequest request, weftline_core::ipc::client::Client& client,
                                                    std::optional<KeptInvitation>& kept,
                                                    std::optional<weftline_core::engine::Engine> engine);

}  // namespace quillmar_desktop::engine_bridge::pairing
