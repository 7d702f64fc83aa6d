// The device reset as the bridge runs it: a preview, then the reset that preview confirmed,
// both on the blocking pool, with the engine's errors turned into the page's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "weftline_core/state/state.hpp"

namespace quillmar_desktop::engine_bridge::recovery {

// A reset error as the page shows it: code, the error's text, and whether nothing changed.
ResetCommandError reset_failure(const weftline_core::reset::ResetError& e);

boost::asio::awaitable<ResetPreviewReply> preview(weftline_core::state::EnvLookup env, bool keep_identity,
                                                  boost::asio::any_io_executor pool);
boost::asio::awaitable<ResetReply> reset(weftline_core::state::EnvLookup env, bool keep_identity,
                                         weftline_core::reset::ResetConfirmation confirmation,
                                         boost::asio::any_io_executor pool);

}  // namespace quillmar_desktop::engine_bridge::recovery
