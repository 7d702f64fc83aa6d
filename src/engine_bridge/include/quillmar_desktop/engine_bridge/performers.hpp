// How the request loop performs the family requests: which engine method with which
// parameters, how the answer is read, and what is replied.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "quillmar_desktop/engine_bridge/loop.hpp"
#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "weftline_core/ipc/client.hpp"

namespace quillmar_desktop::engine_bridge::perform {

using weftline_core::ipc::client::Client;
using weftline_core::ipc::client::RpcError;

inline constexpr std::uint32_t kTransferPageLimit = 100;

TransferCommandError transfer_error(const RpcError& e);
TrustCommandError trust_error(const RpcError& e);
ClipboardCommandError clipboard_error(const RpcError& e);

boost::asio::awaitable<TransferReply> transfers(Client& client, TransferRequest request);
boost::asio::awaitable<ProvisionReply> relay_provision(Client& client, const std::string& url);
boost::asio::awaitable<ClipboardReply> clipboard(Client& client, ClipboardRequest& request);

// A trust request; after a successful SetDisplayName the status is refreshed (and reported)
// before the reply goes. False when that refresh failed: the connection is then lost.
boost::asio::awaitable<bool> trust(Client& client, const BridgeContext& ctx, TrustRequest request,
                                   ReplyTo<TrustReply>& reply);

}  // namespace quillmar_desktop::engine_bridge::perform
