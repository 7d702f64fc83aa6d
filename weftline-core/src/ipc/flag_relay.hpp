// The shutdown flag as a select branch: a small task turns its change (or the end of its
// sender) into one stored notification.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "weftline_async/notify.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/watch.hpp"

namespace weftline_core::ipc::detail {

class FlagRelay {
 public:
  FlagRelay(const boost::asio::any_io_executor& ex, weftline_async::WatchReceiver<bool> flag)
      : task_(weftline_async::spawn(ex, relay(std::move(flag), notify_))) {}
  ~FlagRelay() { task_.abort(); }
  FlagRelay(const FlagRelay&) = delete;
  FlagRelay& operator=(const FlagRelay&) = delete;

  weftline_async::Notify& notify() { return *notify_; }

 private:
  static boost::asio::awaitable<void> relay(weftline_async::WatchReceiver<bool> flag,
                                            std::shared_ptr<weftline_async::Notify> n) {
    co_await flag.changed();
    n->notify_one();
  }

  std::shared_ptr<weftline_async::Notify> notify_ = std::make_shared<weftline_async::Notify>();
  weftline_async::TaskHandle<void> task_;
};

}  // namespace weftline_core::ipc::detail
