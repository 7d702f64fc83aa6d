// Test support: a small XCB client that plays another application owning CLIPBOARD: it can
// offer any targets, stay silent, serve by INCR, or clear the clipboard.
#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace weftline_clipboard::testing {

// Claims and queries run on the test's thread, while a second thread answers requests on the same
// connection. The offer, the mode and the running transfer are shared between the two under
// mutex_.
class TestOwner {
 public:
  enum class Mode { Normal, Silent, Incr };
  struct Target {
    std::string name;
    std::string data;
  };

  explicit TestOwner(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    xcb_flush(conn_);
    // Started last: the loop reads the atoms and the window without a lock, so they must be set by
    // now.
    thread_ = std::thread([this] { loop(); });
  }
  ~TestOwner() {
    // The loop sees the flag after its poll of at most 2 ms; it must be joined before the
    // connection it uses is closed.
    stop_ = true;
    thread_.join();
    xcb_disconnect(conn_);
  }

  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                    nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }

  // The offer is replaced before ownership is claimed, so the first request after the claim
  // already meets the new targets and mode. Returns true when the server names our window as
  // owner.
  bool own(std::vector<Target> targets, Mode mode = Mode::Normal, std::size_t chunk = 65536) {
    {
      std::lock_guard lock(mutex_);
      offered_.clear();
      for (auto& t : targets) offered_.push_back({atom(t.name), std::move(t.data)});
      mode_ = mode;
      chunk_ = chunk;
    }
    xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
    return owner() == window_;
  }

  bool clear() {
    xcb_set_selection_owner(conn_, XCB_NONE, clipboard_, XCB_CURRENT_TIME);
    return owner() == XCB_NONE;
  }

  xcb_window_t owner() {
    auto* r = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr);
    const xcb_window_t w = r ? r->owner : XCB_NONE;
    std::free(r);
    return w;
  }

  std::size_t incr_sent() const { return incr_sent_.load(); }

 private:
  struct Offered {
    xcb_atom_t atom;
    std::string data;
  };
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    const std::string* data;
    std::size_t offset;
  };

  void loop() {
    while (!stop_) {
      // Short: a reply read by `own` on the caller's thread can leave events queued inside
      // xcb, which poll() does not see.
      pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&p, 1, 2);
      while (auto* ev = xcb_poll_for_event(conn_)) {
        handle(ev);
        std::free(ev);
      }
      if (xcb_connection_has_error(conn_)) return;
    }
  }

  void handle(xcb_generic_event_t* ev) {
    std::lock_guard lock(mutex_);
    const auto type = ev->response_type & 0x7f;
    if (type == XCB_PROPERTY_NOTIFY) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      // The requestor's deletion of the property is its signal for the next chunk; other property
      // changes are ignored.
      if (p->state != XCB_PROPERTY_DELETE || !transfer_ || p->window != transfer_->requestor ||
          p->atom != transfer_->property) {
        return;
      }
      // With 150000 bytes and a chunk of 65536 the sizes are 65536, 65536, 18928 and then 0. The
      // empty chunk tells the requestor that the text is complete, and it ends the transfer.
      const std::size_t n = std::min(chunk_, transfer_->data->size() - transfer_->offset);
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, transfer_->requestor, transfer_->property, transfer_->type, 8,
                          static_cast<std::uint32_t>(n), transfer_->data->data() + transfer_->offset);
      transfer_->offset += n;
      incr_sent_ += n;
      if (n == 0) transfer_.reset();
      xcb_flush(conn_);
      return;
    }
    // Silent leaves the request without any answer, so the requestor has to run into its own
    // timeout.
    if (type != XCB_SELECTION_REQUEST || mode_ == Mode::Silent) return;
    auto* req = reinterpret_cast<xcb_selection_request_event_t*>(ev);
    xcb_atom_t property = req->property;
    if (req->target == targets_) {
      std::vector<xcb_atom_t> list{targets_};
      for (const auto& o : offered_) list.push_back(o.atom);
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
    } else {
      const Offered* found = nullptr;
      for (const auto& o : offered_) {
        // The search goes on after a match, so of two offers with the same name the later one is
        // served.
        if (o.atom == req->target) found = &o;
      }
      if (!found) {
        // A notify with no property tells the requestor that the target was refused.
        property = XCB_NONE;
      } else if (mode_ == Mode::Incr && found->data.size() > chunk_) {
        // Property events of the requestor's window must be selected before the size is announced,
        // or its first deletion could be missed and the transfer would not begin. Data no larger
        // than one chunk goes out directly even in this mode.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(conn_, req->requestor, XCB_CW_EVENT_MASK, &mask);
        const auto size = static_cast<std::uint32_t>(found->data.size());
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req->requestor, property, incr_, 32, 1, &size);
        transfer_ = Transfer{req->requestor, property, req->target, &found->data, 0};
      } else {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req->requestor, property, req->target, 8,
                            static_cast<std::uint32_t>(found->data.size()), found->data.data());
      }
    }
    // Sent after the property is written, so the requestor finds the data in place when the event
    // arrives.
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req->time;
    n.requestor = req->requestor;
    n.selection = req->selection;
    n.target = req->target;
    n.property = property;
    xcb_send_event(conn_, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(conn_);
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_NONE, targets_ = XCB_NONE, incr_ = XCB_NONE;
  std::mutex mutex_;
  std::vector<Offered> offered_;
  Mode mode_ = Mode::Normal;
  std::size_t chunk_ = 65536;
  std::optional<Transfer> transfer_;
  // Atomic because the test reads it without taking mutex_.
  std::atomic<std::size_t> incr_sent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace weftline_clipboard::testing
