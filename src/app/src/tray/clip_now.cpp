#include "quillmar_desktop/tray/clip_now.hpp"
#include "quillmar_desktop/tray/model.hpp"

#include <utility>
#include <variant>

#include "quillmar_desktop/seams.hpp"
#include "weftline_async/timeout.hpp"

namespace quillmar_desktop::tray::clip_now {

namespace {

namespace eb = engine_bridge;

// Clears the tray's clip-now flag when it goes, so a task that is lost on the way never keeps
// later requests out.
class BusyFlag {
 public:
  explicit BusyFlag(std::shared_ptr<TrayState> tray) : tray_(std::move(tray)) {}
  BusyFlag(BusyFlag&& other) noexcept : tray_(std::move(other.tray_)) {}
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;
  BusyFlag& operator=(BusyFlag&&) = delete;
  ~BusyFlag() { clear(); }

  void clear() noexcept {
    if (tray_) tray_->clip_now_busy.store(false, std::memory_order_release);
    tray_.reset();
  }

 private:
  std::shared_ptr<TrayState> tray_;
};

// The flag is a parameter rather than a local: a coroutine's parameters are destroyed with its
// frame even when the body never ran.
boost::asio::awaitable<void> send_and_tell(BusyFlag busy, std::shared_ptr<eb::EngineBridge> bridge, App app,
                                           std::string target) {
  Answer answer = Answer::NotSent;
  if (bridge && app.clock) {
    auto ask = bridge->clipboard_settings(eb::clipboard::SendCurrent{{std::move(target)}});
    auto limited = weftline_async::timeout(*app.clock, kAnswerLimit, std::move(ask));
    auto reply = co_await std::move(limited);
    answer = reply ? answer_for(*reply) : Answer::NoAnswer;
  }
  busy.clear();
  if (app.notifier) app.notifier->tray_answer(answer_text(answer));
}

}  // namespace

std::string answer_text(Answer answer) {
  using K = Label::Kind;
  // In the order of `Answer`.
  static constexpr K kinds[] = {K::ClipSent,         K::ClipEmpty,   K::ClipTooLarge, K::ClipUnavailable,
                                K::ClipNotDelivered, K::ClipSyncOff, K::ClipNotSent,  K::ClipNoAnswer};
  return Label{kinds[static_cast<std::size_t>(answer)]}.text();
}

Answer answer_for(const eb::ClipboardReply& reply) noexcept {
  if (!reply) {
    const auto& e = reply.error();
    const bool policy = e.kind == eb::ClipboardCommandError::Kind::Refused && e.code == "E_POLICY_DENIED";
    return policy ? Answer::SyncOff : Answer::NotSent;
  }
  const auto* sent = std::get_if<eb::SendCurrentAnswer>(&*reply);
  if (!sent) return Answer::NotSent;
  // The outcome kinds in the engine's order.
  switch (sent->outcome) {
    case 0:
      return Answer::Sent;
    case 1:
      return Answer::Empty;
    case 2:
      return Answer::TooLarge;
    case 3:
      return Answer::Unavailable;
    case 4:
      return Answer::NotDelivered;
    default:
      return Answer::NotSent;
  }
}

boost::asio::awaitable<void> run(std::shared_ptr<eb::EngineBridge> bridge, std::shared_ptr<TrayState> tray, App app,
                                 std::string target) {
  return send_and_tell(BusyFlag(std::move(tray)), std::move(bridge), std::move(app), std::move(target));
}

}  // namespace quillmar_desktop::tray::clip_now
