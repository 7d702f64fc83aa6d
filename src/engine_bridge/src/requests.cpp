/*
 * Turns calls on EngineBridge into BridgeRequest messages on tx_, each with the sender of a
 * one-shot reply channel inside it where an answer is expected. ask() does the round trip for the
 * calls with a typed reply; retry() waits for nothing, and shutdown() waits for a limited time. At
 * the receiving end, answer_unavailable() uses the reply senders in the messages to refuse
 * requests. A caller of ask() gets its fallback error if the message can't be sent or its reply
 * sender is dropped.
 */
#include "quillmar_desktop/engine_bridge/requests.hpp"

#include "weftline_async/timeout.hpp"

namespace quillmar_desktop::engine_bridge {

namespace {

namespace asio = boost::asio;

// Sends one request built around a fresh reply sender and awaits the reply; a closed channel
// or a dropped reply gives `missing`.
template <class Reply, class Make>
asio::awaitable<Reply> ask(weftline_async::Sender<BridgeRequest>& tx, Make make, Reply missing) {
  // The sender moves into the request and no copy stays here, so destroying the request unanswered
  // ends the wait below. That matters because this wait has no time limit of its own.
  auto [reply_tx, reply_rx] = weftline_async::make_oneshot<Reply>();
  auto sent = tx.try_send(make(std::move(reply_tx)));
  if (!sent) co_return missing;
  auto waiting = reply_rx.recv();
  auto got = co_await std::move(waiting);
  if (!got) co_return missing;
  co_return std::move(*got);
}

// The error must be the one Reply expects, as the reply is built from std::unexpected. The result
// of the send is ignored, since a caller that has stopped waiting needs no answer.
template <class Reply, class E>
void refuse(ReplyTo<Reply>& reply, E error) {
  (void)reply.send(Reply(std::unexpected(std::move(error))));
}

}  // namespace

// Refuses a request with the error type its caller waits for. Types without a branch, Retry and
// Shutdown among them, pass through untouched: Retry carries no reply, and the sender in Shutdown
// is left unused. A new request type with a reply needs its own branch here, because a missing one
// still compiles.
void answer_unavailable(BridgeRequest& r) {
  std::visit(
      [](auto& req) {
        using R = std::decay_t<decltype(req)>;
        // Pairing is the one refusal that names its kind, NotApplicable; the others send a
        // default-constructed error.
        if constexpr (std::is_same_v<R, request::Pairing>) {
          refuse(req.reply, PairingCommandError{PairingCommandError::Kind::NotApplicable, {}});
        } else if constexpr (std::is_same_v<R, request::ResetPreview> || std::is_same_v<R, request::Reset>) {
          refuse(req.reply, ResetCommandError{});
        } else if constexpr (std::is_same_v<R, request::StartHere>) {
          refuse(req.reply, StartHereError{});
        } else if constexpr (std::is_same_v<R, request::Transfers>) {
          refuse(req.reply, TransferCommandError{});
        } else if constexpr (std::is_same_v<R, request::Trust> || std::is_same_v<R, request::RelayProvision>) {
          refuse(req.reply, TrustCommandError{});
        } else if constexpr (std::is_same_v<R, request::Clipboard>) {
          refuse(req.reply, ClipboardCommandError{});
        }
      },
      r);
}

// The lambda takes the request by reference and moves it out, which works because the parameter
// lives in this coroutine's frame until the awaited ask() has ended. ask() also holds tx_ by
// reference, so the bridge must outlive the call. The calls below follow the same pattern.
asio::awaitable<PairingReply> EngineBridge::pairing(PairingRequest r) {
  auto op = ask<PairingReply>(
      tx_, [&](ReplyTo<PairingReply> reply) { return BridgeRequest{request::Pairing{std::move(r), std::move(reply)}}; },
      std::unexpected(PairingCommandError{}));
  co_return co_await std::move(op);
}

asio::awaitable<TransferReply> EngineBridge::transfers(TransferRequest r) {
  auto op = ask<TransferReply>(
      tx_,
      [&](ReplyTo<TransferReply> reply) { return BridgeRequest{request::Transfers{std::move(r), std::move(reply)}}; },
      std::unexpected(TransferCommandError{}));
  co_return co_await std::move(op);
}

asio::awaitable<TrustReply> EngineBridge::trust(TrustRequest r) {
  auto op = ask<TrustReply>(
      tx_, [&](ReplyTo<TrustReply> reply) { return BridgeRequest{request::Trust{std::move(r), std::move(reply)}}; },
      std::unexpected(TrustCommandError{}));
  co_return co_await std::move(op);
}

asio::awaitable<ClipboardReply> EngineBridge::clipboard_settings(ClipboardRequest r) {
  auto op = ask<ClipboardReply>(
      tx_,
      [&](ReplyTo<ClipboardReply> reply) { return BridgeRequest{request::Clipboard{std::move(r), std::move(reply)}}; },
      std::unexpected(ClipboardCommandError{}));
  co_return co_await std::move(op);
}

asio::awaitable<ProvisionReply> EngineBridge::relay_provision(std::string url) {
  auto op = ask<ProvisionReply>(
      tx_,
      [&](ReplyTo<ProvisionReply> reply) {
        return BridgeRequest{request::RelayProvision{std::move(url), std::move(reply)}};
      },
      std::unexpected(TrustCommandError{}));
  co_return co_await std::move(op);
}

asio::awaitable<StartHereReply> EngineBridge::start_here() {
  auto op = ask<StartHereReply>(
      tx_, [](ReplyTo<StartHereReply> reply) { return BridgeRequest{request::StartHere{std::move(reply)}}; },
      std::unexpected(StartHereError{}));
  co_return co_await std::move(op);
}

asio::awaitable<ResetPreviewReply> EngineBridge::reset_preview(bool keep_identity) {
  auto op = ask<ResetPreviewReply>(
      tx_,
      [&](ReplyTo<ResetPreviewReply> reply) {
        return BridgeRequest{request::ResetPreview{keep_identity, std::move(reply)}};
      },
      std::unexpected(ResetCommandError{}));
  co_return co_await std::move(op);
}

// The fallback equals the refusal from answer_unavailable(), so the caller can't tell a closed
// channel from an unavailable engine.
asio::awaitable<ResetReply> EngineBridge::reset(bool keep_identity) {
  auto op = ask<ResetReply>(
      tx_, [&](ReplyTo<ResetReply> reply) { return BridgeRequest{request::Reset{keep_identity, std::move(reply)}}; },
      std::unexpected(ResetCommandError{}));
  co_return co_await std::move(op);
}

// Nothing is reported back: if the channel doesn't take the request, the retry is simply dropped.
void EngineBridge::retry() { (void)tx_.try_send(BridgeRequest{request::Retry{}}); }

// Returns at once if the request can't be sent, otherwise when the reply arrives, its sender is
// dropped or limits_.exit_wait runs out. The caller is not told which of these happened.
asio::awaitable<void> EngineBridge::shutdown() {
  auto [reply_tx, reply_rx] = weftline_async::make_oneshot<std::monostate>();
  auto sent = tx_.try_send(BridgeRequest{request::Shutdown{std::move(reply_tx)}});
  if (!sent) co_return;
  auto bounded = weftline_async::timeout(*clock_, limits_.exit_wait, reply_rx.recv());
  (void)co_await std::move(bounded);
}

}  // namespace quillmar_desktop::engine_bridge
