/*
 * Runs the CLIPBOARD selection on one thread, which handles X events, carries out callers'
 * commands and checks deadlines. Callers queue a command, wake the thread through an eventfd and
 * wait a bounded time for a Reply. Reads form a queue in which the front alone is active; it goes
 * from the target list to a conversion, perhaps through INCR chunks, until finish answers it and
 * starts the next. A change count compared with last_seen tells whether a new owner still has to
 * be looked at. The connection must be up before the thread starts, and stop ends it.
 */
#include "weftline_clipboard/clipboard_x11.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <span>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "weftline_clipboard/text.hpp"
#include "weftline_log/log.hpp"

namespace weftline_clipboard {

namespace {

using SteadyClock = std::chrono::steady_clock;
using weftline_protocol::secret::wipe;
using weftline_protocol::secret::wipe_memory;

constexpr std::string_view kLogTarget = "weftline_clipboard::x11";
// Properties on our window that carry conversions; a new read takes the next one, so a late
// answer to a read that gave up is never taken for the answer to the current one.
constexpr std::size_t kReadProperties = 4;

// A caller's answer slot. A late answer to a caller that stopped waiting is dropped with the
// slot (a text in it wipes itself).
template <class T>
struct Reply {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;

  void set(T v) {
    {
      std::lock_guard lock(m);
      // The first answer wins; a later one is dropped.
      if (value) return;
      value.emplace(std::move(v));
    }
    cv.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    // The condition covers an answer set before the wait began as well as spurious wake-ups.
    // Running out of time does not cancel the command.
    cv.wait_for(lock, limit, [&] { return value.has_value(); });
    if (!value) return std::nullopt;
    std::optional<T> out(std::move(*value));
    value.reset();
    return out;
  }
};

// A command for the X thread; `abandon` answers its caller when the thread ends first.
struct Command {
  // Move-only, because a closure may own a body that cannot be copied. A queued command gets one
  // of the two calls: run from the loop, or abandon once the loop has ended.
  std::move_only_function<void()> run;
  std::move_only_function<void()> abandon;
};

// Filled by connect before the thread starts and not changed afterwards. ATOM and INTEGER are
// predefined by the protocol and need no lookup.
struct Atoms {
  xcb_atom_t clipboard = XCB_NONE, targets = XCB_NONE, timestamp = XCB_NONE, utf8 = XCB_NONE,
             text_plain = XCB_NONE, string = XCB_NONE, incr = XCB_NONE, hint = XCB_NONE,
             atom = XCB_ATOM_ATOM, integer = XCB_ATOM_INTEGER, time_probe = XCB_NONE;
  std::array<xcb_atom_t, kReadProperties> props{};
};

// XCB hands out replies and events allocated with malloc, so they must go back through free, not
// delete.
struct Freer {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, Freer>;

// Wipes the value of a property reply before it is freed: it may hold clipboard bytes.
struct PropertyReply {
  // The declared destructor leaves this struct without a move, and the pointer rules out a copy,
  // so get_property has to build it directly in its return statement.
  XPtr<xcb_get_property_reply_t> r;
  ~PropertyReply() {
    if (r) wipe_memory(xcb_get_property_value(r.get()), static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  }
  explicit operator bool() const noexcept { return r != nullptr; }
  xcb_get_property_reply_t* operator->() const noexcept { return r.get(); }
  // Needs a non-null reply. The view points into the reply and dies with it.
  std::span<const std::uint8_t> bytes() const noexcept {
    return {static_cast<const std::uint8_t*>(xcb_get_property_value(r.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(r.get()))};
  }
};

enum class ReadKind : std::uint8_t { Watch, ReadNow, Clear };
enum class Stage : std::uint8_t { Targets, Convert, Incr };

// One read in the queue. The fields down to the predicate are set by whoever queues it; the rest
// belongs to the conversion and is set once the read starts.
struct ReadJob {
  ReadKind kind = ReadKind::Watch;
  // When true, a target list that contains the hint makes the read end with nothing. Clear reads
  // turn it off so that marked text can be compared too.
  bool marker_check = true;
  std::shared_ptr<Reply<Classified>> reply;  // ReadNow
  std::shared_ptr<Reply<bool>> done;         // Clear
  TextPredicate predicate;                   // Clear

  bool active = false;
  std::uint64_t count = 0;  // the change count when a watch read began
  Stage stage = Stage::Targets;
  xcb_atom_t prop = XCB_NONE;
  xcb_atom_t target = XCB_NONE;
  std::deque<xcb_atom_t> candidates;
  // Limit for the current step, renewed by each conversion and each chunk.
  SteadyClock::time_point deadline{};
  // Limit for the whole read, set once at its start, so an owner that trickles small chunks cannot
  // stretch the read without end.
  SteadyClock::time_point overall{};
  std::vector<std::uint8_t> buffer;

  ReadJob() = default;
  // Declared because the destructor would otherwise suppress the moves, which finish needs to take
  // a job out of the queue.
  ReadJob(ReadJob&&) = default;
  ReadJob& operator=(ReadJob&&) = default;
  ~ReadJob() { wipe(buffer); }
};

// A text we serve incrementally to one requestor.
struct Serving {
  xcb_window_t requestor = XCB_NONE;
  xcb_atom_t property = XCB_NONE;
  xcb_atom_t type = XCB_NONE;
  // Shared with `owned`, so a running transfer keeps delivering its old text after a new write has
  // replaced it. A null pointer marks a finished transfer.
  std::shared_ptr<const SecretString> text;
  std::size_t offset = 0;
  SteadyClock::time_point deadline{};
};

struct Owned {
  std::shared_ptr<const SecretString> text;
  // Server time at which we took the selection; requests and clears with an earlier time belong to
  // a previous ownership.
  xcb_timestamp_t time = 0;
};

// Appends to a buffer that holds clipboard bytes; when it must grow, the old storage is
// wiped before it is freed.
void append_wiped(std::vector<std::uint8_t>& buf, std::span<const std::uint8_t> more) {
  // Plain vector growth would free the old storage with its bytes intact. With 100 bytes held at
  // capacity 100 and 20 more coming, the new storage gets max(200, 120) = 200 bytes, so the insert
  // below does not reallocate.
  if (buf.size() + more.size() > buf.capacity()) {
    std::vector<std::uint8_t> bigger;
    bigger.reserve(std::max(buf.capacity() * 2, buf.size() + more.size()));
    bigger.assign(buf.begin(), buf.end());
    wipe(buf);
    buf.swap(bigger);
  }
  buf.insert(buf.end(), more.begin(), more.end());
}

}  // namespace

struct X11Clipboard::Impl {
  X11Limits limits;
  std::optional<Unavailable> unavailable;
  xcb_connection_t* conn = nullptr;
  xcb_window_t window = XCB_NONE;
  // The server assigns extension event numbers at run time, so the base has to be asked for.
  std::uint8_t xfixes_event_base = 0;
  Atoms atoms;
  int wake_fd = -1;
  std::size_t max_direct = 0;

  // Shared with callers, under `mutex`.
  std::mutex mutex;
  std::deque<Command> commands;
  bool stopping = false;
  // While false, post refuses commands, since no thread would take them.
  bool thread_running = false;
  std::shared_ptr<ChangeSink> sink;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  // Guards the thread handle itself, so that of several callers of stop just one gets to join it.
  std::mutex thread_mutex;
  std::thread thread;

  // The X thread's own state.
  bool watching = false;
  // Number of CLIPBOARD owner changes seen, our own included.
  std::uint64_t count = 0;
  // The count up to which changes are settled, that is reported, ours, or dismissed. A value
  // different from count means that a change is still unresolved.
  std::uint64_t last_seen = 0;
  // The count at which a watch read last found nothing; on_watch_result uses it to ask for a
  // second look.
  std::optional<std::uint64_t> nothing_seen;
  std::optional<SteadyClock::time_point> recheck_at;
  std::optional<Owned> owned;
  // Time of our last clear, kept until its owner event arrives and can be recognised as ours.
  std::optional<xcb_timestamp_t> own_clear_time;
  std::deque<ReadJob> reads;
  std::size_t next_prop = 0;
  std::vector<Serving> serving;
  // Events that server_time took off the connection while waiting for its own; next_event returns
  // them first.
  std::deque<xcb_generic_event_t*> stashed;
  bool ending = false;  // the thread is ending: reads are answered with nothing, nothing new starts

  ~Impl() {
    for (auto* ev : stashed) std::free(ev);
    if (conn) xcb_disconnect(conn);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  bool connect(const char* name);
  void run();
  bool post(Command c);
  void wake() const;
  template <class T>
  std::optional<T> call(std::move_only_function<void(const std::shared_ptr<Reply<T>>&)> body, T fallback);

  xcb_generic_event_t* next_event();
  void handle(xcb_generic_event_t* ev);
  void sync_events();
  void timers(SteadyClock::time_point now);
  int poll_timeout(SteadyClock::time_point now) const;
  void lost();

  std::optional<xcb_timestamp_t> server_time();
  bool write(SecretString text);
  void clear_selection();
  void set_watching(bool on);

  void on_owner_change(const xcb_xfixes_selection_notify_event_t* ev);
  void request_watch_read();
  void start_next_read();
  void convert(ReadJob& job, xcb_atom_t target);
  void next_candidate(ReadJob& job);
  void on_selection_notify(const xcb_selection_notify_event_t* ev);
  void on_targets(ReadJob& job);
  void on_data(ReadJob& job);
  void on_incr_chunk(ReadJob& job);
  void finish(Classified result);
  void on_watch_result(std::uint64_t read_count, Classified result);
  bool is_read_prop(xcb_atom_t a) const {
    return std::find(atoms.props.begin(), atoms.props.end(), a) != atoms.props.end();
  }
  PropertyReply get_property(xcb_atom_t prop, bool del, std::uint32_t long_length);

  void serve(const xcb_selection_request_event_t* req);
  void serve_next_chunk(Serving& s);
  void on_property_notify(const xcb_property_notify_event_t* ev);
};

// Returns false at the first step that fails and leaves `conn` for the caller to disconnect.
bool X11Clipboard::Impl::connect(const char* name) {
  int screen_num = 0;
  conn = xcb_connect(name, &screen_num);
  // xcb_connect returns a connection object even when it fails, so the error state has to be asked
  // for separately.
  if (!conn || xcb_connection_has_error(conn)) return false;
  // No program the engine starts may inherit the connection.
  const int fd = xcb_get_file_descriptor(conn);
  if (const int flags = ::fcntl(fd, F_GETFD); flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return false;

  const xcb_setup_t* setup = xcb_get_setup(conn);
  auto it = xcb_setup_roots_iterator(setup);
  // Walks to the screen named in the display string; rem reaches zero when there is no such
  // screen.
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return false;
  xcb_screen_t* screen = it.data;

  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_xfixes_id);
  if (!ext || !ext->present) return false;
  xfixes_event_base = ext->first_event;
  // XFixes expects a client to negotiate the version before it uses other requests of the
  // extension.
  XPtr<xcb_xfixes_query_version_reply_t> ver(
      xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 5, 0), nullptr));
  if (!ver) return false;

  const std::array<std::pair<xcb_atom_t*, std::string_view>, 9> names{{
      {&atoms.clipboard, "CLIPBOARD"},
      {&atoms.targets, "TARGETS"},
      {&atoms.timestamp, "TIMESTAMP"},
      {&atoms.utf8, "UTF8_STRING"},
      {&atoms.text_plain, kTextPlainUtf8},
      {&atoms.string, "STRING"},
      {&atoms.incr, "INCR"},
      {&atoms.hint, kHintTarget},
      {&atoms.time_probe, "QUILLMAR_TIME"},
  }};
  // All name requests are sent before the first reply is awaited, so the whole set costs about one
  // round trip instead of one per name.
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const auto& [slot, n] : names) {
    cookies.push_back(xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(n.size()), n.data()));
  }
  std::array<std::string, kReadProperties> prop_names;
  std::vector<xcb_intern_atom_cookie_t> prop_cookies;
  for (std::size_t i = 0; i < kReadProperties; ++i) {
    prop_names[i] = "QUILLMAR_SELECTION_" + std::to_string(i);
    prop_cookies.push_back(
        xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(prop_names[i].size()), prop_names[i].data()));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    XPtr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn, cookies[i], nullptr));
    if (!r) return false;
    *names[i].first = r->atom;
  }
  for (std::size_t i = 0; i < kReadProperties; ++i) {
    XPtr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn, prop_cookies[i], nullptr));
    if (!r) return false;
    atoms.props[i] = r->atom;
  }

  window = xcb_generate_id(conn);
  // Values follow the order of their mask bits. Override-redirect keeps window managers away from
  // the window; property events carry both the time probe and incoming INCR chunks.
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
  auto created = xcb_create_window_checked(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                                           XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                                           XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  if (XPtr<xcb_generic_error_t> err(xcb_request_check(conn, created)); err) return false;
  // Besides a new owner, this reports an owner whose window or connection went away, which also
  // changes what the clipboard holds.
  xcb_xfixes_select_selection_input(conn, window, atoms.clipboard,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  // A ChangeProperty request has a 24-byte header; keep a margin.
  max_direct = static_cast<std::size_t>(xcb_get_maximum_request_length(conn)) * 4 - 64;
  xcb_flush(conn);
  if (xcb_connection_has_error(conn)) return false;

  // Non-blocking, so neither a caller's wake nor the thread's read of the counter can hang.
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wake_fd >= 0;
}

void X11Clipboard::Impl::wake() const {
  // The result can be ignored: a write refused because the counter is full means that the
  // descriptor is readable already.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

bool X11Clipboard::Impl::post(Command c) {
  {
    std::lock_guard lock(mutex);
    // Checked under the lock with which run takes its last commands, so a command is either
    // refused here or still answered through abandon.
    if (stopping || !thread_running) return false;
    commands.push_back(std::move(c));
  }
  wake();
  return true;
}

// The body runs on the X thread and must set the reply or pass it on to a read job. An empty
// result means that the thread takes no commands or that command_wait ran out; in the second case
// the command stays queued and may still be carried out. An abandoned command answers with the
// fallback.
template <class T>
std::optional<T> X11Clipboard::Impl::call(std::move_only_function<void(const std::shared_ptr<Reply<T>>&)> body, T fallback) {
  auto reply = std::make_shared<Reply<T>>();
  Command c{[reply, body = std::move(body)]() mutable { body(reply); },
            [reply, fb = std::move(fallback)]() mutable { reply->set(std::move(fb)); }};
  if (!post(std::move(c))) return std::nullopt;
  return reply->wait(limits.command_wait);
}

xcb_generic_event_t* X11Clipboard::Impl::next_event() {
  // Stashed events arrived earlier than those still in XCB's queue, so they go first to keep the
  // server's order.
  if (!stashed.empty()) {
    auto* ev = stashed.front();
    stashed.pop_front();
    return ev;
  }
  return xcb_poll_for_event(conn);
}

void X11Clipboard::Impl::run() {
  // Linux limits a thread name to 15 characters; this one has 13.
  pthread_setname_np(pthread_self(), std::string(kThreadName).c_str());
  for (;;) {
    std::deque<Command> todo;
    {
      std::lock_guard lock(mutex);
      // Leaves before taking the queue, so commands still in it are abandoned after the loop.
      if (stopping) break;
      todo.swap(commands);
    }
    // Events come before commands, so that a command sees current state, such as an ownership that
    // was lost in the meantime.
    while (auto* ev = next_event()) {
      handle(ev);
      std::free(ev);
    }
    if (xcb_connection_has_error(conn)) {
      {
        // The commands taken above are answered as abandoned below.
        std::lock_guard lock(mutex);
        for (auto& c : todo) commands.push_back(std::move(c));
      }
      lost();
      break;
    }
    for (auto& c : todo) c.run();
    timers(SteadyClock::now());
    // Requests still sitting in the output buffer would get no answer while the thread sleeps in
    // poll.
    xcb_flush(conn);
    // A command may have stashed events. They are off the socket already, so poll would not wake
    // for them.
    if (!stashed.empty()) continue;
    // Waiting for a reply, or flushing, can move events from the socket into XCB's own queue,
    // where poll cannot see them. This call looks at that queue without reading the socket.
    if (auto* ev = xcb_poll_for_queued_event(conn)) {
      handle(ev);
      std::free(ev);
      continue;
    }
    {
      std::lock_guard lock(mutex);
      if (stopping || !commands.empty()) continue;
    }
    std::array<pollfd, 2> fds{{{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    ::poll(fds.data(), fds.size(), poll_timeout(SteadyClock::now()));
    if (fds[1].revents & POLLIN) {
      // Resets the counter to zero, so several wakes collapse into one; left unread, it would make
      // each later poll return at once.
      std::uint64_t n = 0;
      [[maybe_unused]] auto r = ::read(wake_fd, &n, sizeof n);
    }
  }
  std::deque<Command> left;
  {
    std::lock_guard lock(mutex);
    // Done under the same lock as the swap, so no command can slip in after the last ones were
    // taken.
    thread_running = false;
    left.swap(commands);
  }
  for (auto& c : left) c.abandon();
  // Must be set before the reads are finished: it keeps finish from starting the next read,
  // reporting to the sink or clearing the selection.
  ending = true;
  while (!reads.empty()) finish(Classified::nothing());
  serving.clear();
  owned.reset();
}

void X11Clipboard::Impl::lost() {
  weftline_log::warn(kLogTarget, "connection to the X server lost");
  std::shared_ptr<ChangeSink> s;
  {
    std::lock_guard lock(mutex);
    // Copied out so that the sink's code runs without the mutex held.
    s = sink;
  }
  if (s) s->failed();
}

// Finds the nearest of the recheck, the active read's two limits and the transfers' deadlines.
// With a recheck due in 250 ms and a read step due in 1000 ms the result is 250; with nothing
// pending it is -1, which waits without limit.
int X11Clipboard::Impl::poll_timeout(SteadyClock::time_point now) const {
  std::optional<SteadyClock::time_point> next = recheck_at;
  auto earlier = [&](SteadyClock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (!reads.empty() && reads.front().active) {
    earlier(reads.front().deadline);
    earlier(reads.front().overall);
  }
  for (const auto& s : serving) earlier(s.deadline);
  if (!next) return -1;
  if (*next <= now) return 0;
  // Rounded up: 0.4 ms left gives 1, where 0 would make the loop spin until the deadline. The cap
  // of a minute keeps the value within int, and an early wake-up merely computes it again.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

void X11Clipboard::Impl::timers(SteadyClock::time_point now) {
  if (!reads.empty() && reads.front().active) {
    const auto& job = reads.front();
    // A silent owner, or an INCR transfer that stalls: the read gives up with nothing.
    if (now >= job.deadline || now >= job.overall) finish(Classified::nothing());
  }
  // A requestor that stops fetching loses its transfer, which frees its place among the
  // max_serving ones.
  std::erase_if(serving, [&](const Serving& s) { return now >= s.deadline; });
  if (recheck_at && now >= *recheck_at) {
    recheck_at.reset();
    if (!watching) {
      // A change left open when watching was turned off is settled here without a read.
      last_seen = count;
    } else if (last_seen != count) {
      request_watch_read();
    }
  }
}

void X11Clipboard::Impl::handle(xcb_generic_event_t* ev) {
  // The high bit marks events sent by another client, as answers to a conversion are; it is masked
  // out to get the plain type.
  const std::uint8_t type = ev->response_type & 0x7f;
  switch (type) {
    case 0:
      return;  // an error of a request whose result nobody waits for (a requestor that went away)
    case XCB_SELECTION_REQUEST:
      serve(reinterpret_cast<xcb_selection_request_event_t*>(ev));
      return;
    case XCB_SELECTION_CLEAR: {
      auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
      // The time check protects a newer text. If another client took the selection at 500 and we
      // took it back at 520, the clear event with time 500 may be handled after our write, and
      // `owned` must survive it.
      if (e->selection == atoms.clipboard && owned && e->time >= owned->time) owned.reset();
      return;
    }
    case XCB_SELECTION_NOTIFY:
      on_selection_notify(reinterpret_cast<xcb_selection_notify_event_t*>(ev));
      return;
    case XCB_PROPERTY_NOTIFY:
      on_property_notify(reinterpret_cast<xcb_property_notify_event_t*>(ev));
      return;
    default:
      // The number is known only at run time, so it cannot be a case label.
      if (type == xfixes_event_base + XCB_XFIXES_SELECTION_NOTIFY) {
        on_owner_change(reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev));
      }
      return;
  }
}

// Makes sure every event the server sent before now has been handled.
void X11Clipboard::Impl::sync_events() {
  // The server delivers events it generated earlier ahead of this reply, so once the reply is here
  // they can be drained from the queue. Its content does not matter.
  XPtr<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  while (auto* ev = next_event()) {
    handle(ev);
    std::free(ev);
  }
}

void X11Clipboard::Impl::set_watching(bool on) {
  if (on) {
    // Changes made before now were made while watching was off: handle them as such.
    watching = false;
    sync_events();
    // Marks what was drained as settled, so text copied before this point is not reported.
    last_seen = count;
  }
  // Turning watching off does not stop a watch read under way; on_watch_result drops its text
  // instead.
  watching = on;
}

// A server timestamp: the time of a zero-length append to a property of our own window.
std::optional<xcb_timestamp_t> X11Clipboard::Impl::server_time() {
  xcb_change_property(conn, XCB_PROP_MODE_APPEND, window, atoms.time_probe, atoms.integer, 32, 0, nullptr);
  xcb_flush(conn);
  for (;;) {
    xcb_generic_event_t* ev = xcb_wait_for_event(conn);
    // Null means that the connection broke.
    if (!ev) return std::nullopt;
    if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      if (p->window == window && p->atom == atoms.time_probe) {
        const xcb_timestamp_t t = p->time;
        std::free(ev);
        return t;
      }
    }
    // Other events are kept for the main loop, because handling them here would change state in
    // the middle of a command.
    stashed.push_back(ev);
  }
}

// Taking the selection needs a real server time, which later tells old requests and clears from
// current ones.
bool X11Clipboard::Impl::write(SecretString text) {
  const auto t = server_time();
  if (!t) return false;
  xcb_set_selection_owner(conn, window, atoms.clipboard, *t);
  // Setting the owner gives no reply, and the server ignores it when the time is older than the
  // current owner's, so the result is checked by asking who owns the selection now.
  XPtr<xcb_get_selection_owner_reply_t> r(
      xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, atoms.clipboard), nullptr));
  if (!r || r->owner != window) return false;
  // Requests that arrive between the claim and this line wait in the event queue until the command
  // is done, so they meet the new text.
  owned = Owned{std::make_shared<const SecretString>(std::move(text)), *t};
  return true;
}

void X11Clipboard::Impl::clear_selection() {
  const auto t = server_time();
  if (!t) return;
  xcb_set_selection_owner(conn, XCB_NONE, atoms.clipboard, *t);
  // A round trip: the server has carried the clear out before the caller is answered, so
  // whatever the caller does next sees it.
  XPtr<xcb_get_selection_owner_reply_t> r(
      xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, atoms.clipboard), nullptr));
  // The owner event for this clear names no owner; its timestamp is what lets on_owner_change
  // recognise it as ours.
  own_clear_time = *t;
  owned.reset();
  // Ends running transfers as well, since they hold the text through their own shared pointers.
  serving.clear();
}

void X11Clipboard::Impl::on_owner_change(const xcb_xfixes_selection_notify_event_t* ev) {
  if (ev->selection != atoms.clipboard) return;
  // Counts our own changes too, so a read that one of them overtakes notices that its result is
  // out of date.
  ++count;
  bool own = ev->owner == window;
  if (ev->owner == XCB_NONE && own_clear_time && ev->selection_timestamp == *own_clear_time) {
    own = true;
    own_clear_time.reset();  // one clear, one event
  }
  if (own || !watching) {
    // Our own change, or one made while watching is off, is settled without a read and so is not
    // reported later.
    last_seen = count;
    return;
  }
  request_watch_read();
}

void X11Clipboard::Impl::request_watch_read() {
  for (const auto& j : reads) {
    if (j.kind == ReadKind::Watch) return;  // that read compares the count when it ends
  }
  ReadJob job;
  job.kind = ReadKind::Watch;
  job.marker_check = true;
  reads.push_back(std::move(job));
  start_next_read();
}

void X11Clipboard::Impl::start_next_read() {
  if (ending || reads.empty() || reads.front().active) return;
  auto& job = reads.front();
  const auto now = SteadyClock::now();
  job.active = true;
  // Taken when the read starts, not when it is queued, so changes made while it waited are covered
  // by it.
  job.count = count;
  // Five reads in a row use properties 0, 1, 2, 3 and then 0 again.
  job.prop = atoms.props[next_prop++ % kReadProperties];
  job.overall = now + limits.read_timeout;
  job.stage = Stage::Targets;
  // Removes what an earlier read may have left there, so it cannot be mistaken for the new answer.
  xcb_delete_property(conn, window, job.prop);
  convert(job, atoms.targets);
}

// Starts one step with a fresh deadline; the answer comes back through on_selection_notify.
void X11Clipboard::Impl::convert(ReadJob& job, xcb_atom_t target) {
  job.target = target;
  job.deadline = SteadyClock::now() + limits.step_timeout;
  xcb_convert_selection(conn, window, atoms.clipboard, target, job.prop, XCB_CURRENT_TIME);
  xcb_flush(conn);
}

// Moves on after a refusal or after the target list was read. It may finish the job, which then no
// longer exists, so callers must not touch `job` afterwards.
void X11Clipboard::Impl::next_candidate(ReadJob& job) {
  if (job.stage == Stage::Targets) {
    // No target list: try the text targets one after the other.
    job.candidates = {atoms.utf8, atoms.text_plain, atoms.string};
    job.stage = Stage::Convert;
  }
  if (job.candidates.empty()) {
    finish(Classified::nothing());
    return;
  }
  const xcb_atom_t t = job.candidates.front();
  job.candidates.pop_front();
  convert(job, t);
}

// The length counts 32-bit units, so 4096 means up to 16384 bytes. The server honours the deletion
// only when the read reaches the end of the value.
PropertyReply X11Clipboard::Impl::get_property(xcb_atom_t prop, bool del, std::uint32_t long_length) {
  return PropertyReply{XPtr<xcb_get_property_reply_t>(xcb_get_property_reply(
      conn, xcb_get_property(conn, del ? 1 : 0, window, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, long_length), nullptr))};
}

void X11Clipboard::Impl::on_selection_notify(const xcb_selection_notify_event_t* ev) {
  // Accepts an answer only for the active read's window, target and property, or a refusal of that
  // target. An INCR transfer has had its notify already and goes on through property events.
  const bool current = !reads.empty() && reads.front().active && reads.front().stage != Stage::Incr &&
                       ev->requestor == window && ev->selection == atoms.clipboard &&
                       ev->target == reads.front().target &&
                       (ev->property == XCB_NONE || ev->property == reads.front().prop);
  if (!current) {
    // A late answer to a read that gave up: drop what it left on our window.
    if (ev->property != XCB_NONE && is_read_prop(ev->property) &&
        (reads.empty() || !reads.front().active || ev->property != reads.front().prop)) {
      xcb_delete_property(conn, window, ev->property);
    }
    return;
  }
  auto& job = reads.front();
  if (ev->property == XCB_NONE) {
    next_candidate(job);
  } else if (job.stage == Stage::Targets) {
    on_targets(job);
  } else {
    on_data(job);
  }
}

void X11Clipboard::Impl::on_targets(ReadJob& job) {
  auto r = get_property(job.prop, true, 4096);
  // A reply of the wrong shape is treated like a refused list: the text targets are then tried one
  // by one.
  if (!r || r->type != atoms.atom || r->format != 32) {
    next_candidate(job);
    return;
  }
  const auto* list = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.r.get()));
  const std::size_t n = static_cast<std::size_t>(xcb_get_property_value_length(r.r.get())) / sizeof(xcb_atom_t);
  const std::span<const xcb_atom_t> offered(list, n);
  auto has = [&](xcb_atom_t a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
  // The presence of the target is enough; its value is not fetched.
  if (job.marker_check && has(atoms.hint)) {
    finish(Classified::nothing());
    return;
  }
  job.candidates.clear();
  // Our order of preference counts, not the owner's. An owner offering STRING and UTF8_STRING is
  // asked for UTF8_STRING first and for STRING if it refuses that.
  for (const xcb_atom_t a : {atoms.utf8, atoms.text_plain, atoms.string}) {
    if (has(a)) job.candidates.push_back(a);
  }
  // Set before next_candidate, which would otherwise replace this list with the full fallback
  // list.
  job.stage = Stage::Convert;
  next_candidate(job);
}

void X11Clipboard::Impl::on_data(ReadJob& job) {
  // Type and size first, so that data over the raw limit is never copied.
  auto head = get_property(job.prop, false, 0);
  if (!head) {
    finish(Classified::nothing());
    return;
  }
  if (head->type == atoms.incr) {
    auto r = get_property(job.prop, true, 1);  // deleting it tells the owner to begin
    std::uint64_t announced = 0;
    if (r && r->format == 32 && xcb_get_property_value_length(r.r.get()) >= 4) {
      std::uint32_t v = 0;
      std::memcpy(&v, xcb_get_property_value(r.r.get()), 4);
      announced = v;
    }
    // Gives up before the first chunk when the announced size is already over the limit.
    if (announced > text::kRawLimit) {
      finish(text::classify(text::RawText{{}, true, text::TextEncoding::Utf8}, false));
      return;
    }
    job.stage = Stage::Incr;
    // With the announced size reserved, appending chunks does not reallocate unless the owner
    // sends more than it announced. The check above keeps the reservation within 16 MiB.
    job.buffer.reserve(static_cast<std::size_t>(announced));
    job.deadline = SteadyClock::now() + limits.step_timeout;
    return;
  }
  // Nothing was read at length zero, so the bytes left over are the full size.
  const std::uint64_t size = head->bytes_after;
  const auto encoding = job.target == atoms.string ? text::TextEncoding::Latin1 : text::TextEncoding::Utf8;
  if (size > text::kRawLimit) {
    // The look at the size did not delete the property, so it is removed here.
    xcb_delete_property(conn, window, job.prop);
    finish(text::classify(text::RawText{{}, true, encoding}, false));
    return;
  }
  // Rounds up to 32-bit units: 10 bytes ask for 3 units, 8 bytes for 2. A short read would leave
  // the tail behind and the property undeleted.
  auto r = get_property(job.prop, true, static_cast<std::uint32_t>((size + 3) / 4));
  if (!r) {
    finish(Classified::nothing());
    return;
  }
  text::RawText raw{{}, false, encoding};
  append_wiped(raw.bytes, r.bytes());
  finish(text::classify(std::move(raw), false));
}

void X11Clipboard::Impl::on_incr_chunk(ReadJob& job) {
  // Asks for more than a chunk can hold, so the whole value is read and thereby deleted, which
  // tells the owner to send the next one.
  auto r = get_property(job.prop, true, std::numeric_limits<std::uint32_t>::max() / 4);
  if (!r) {
    finish(Classified::nothing());
    return;
  }
  const auto chunk = r.bytes();
  const auto encoding = job.target == atoms.string ? text::TextEncoding::Latin1 : text::TextEncoding::Utf8;
  if (chunk.empty()) {
    text::RawText raw{{}, false, encoding};
    // The swap hands the bytes over without a copy and leaves the job's buffer empty.
    raw.bytes.swap(job.buffer);
    finish(text::classify(std::move(raw), false));
    return;
  }
  // Checked before appending, because the announced size does not bind the owner. A total of
  // exactly 16 MiB passes; one byte more ends the read as oversize.
  if (job.buffer.size() + chunk.size() > text::kRawLimit) {
    // Reading stops here: the owner waits for a deletion that never comes.
    finish(text::classify(text::RawText{{}, true, encoding}, false));
    return;
  }
  append_wiped(job.buffer, chunk);
  job.deadline = SteadyClock::now() + limits.step_timeout;
}

// Answers the front read and starts the next one. The job leaves the queue first, so references to
// it held by callers are dead on return and they must leave at once.
void X11Clipboard::Impl::finish(Classified result) {
  ReadJob job = std::move(reads.front());
  reads.pop_front();
  switch (job.kind) {
    case ReadKind::Watch:
      if (!ending) on_watch_result(job.count, std::move(result));
      break;
    case ReadKind::ReadNow:
      job.reply->set(std::move(result));
      break;
    case ReadKind::Clear:
      if (const auto* t = result.text(); !ending && t && job.predicate && job.predicate(t->view())) clear_selection();
      // Says that the attempt is over, whether or not the clipboard was cleared.
      job.done->set(true);
      break;
  }
  start_next_read();
}

void X11Clipboard::Impl::on_watch_result(std::uint64_t read_count, Classified result) {
  // If the read began at count 7 and the count is now 8, the result may belong to either owner and
  // is dropped. last_seen still differs from 8, so the recheck in timers starts a new read.
  if (read_count != count) {
    // The clipboard changed during the read: look again at the next wake-up.
    recheck_at = SteadyClock::now() + limits.recheck;
    return;
  }
  if (result.is_nothing()) {
    // Accepted only when a second look, one wake-up later, finds the same change and nothing
    // again: some owners clear the clipboard just before they take it.
    const auto before = nothing_seen;
    // At count 8 the first empty read stores 8 and asks for a recheck. The second finds 8 stored
    // and settles the change; a new owner in between makes the count 9 and the two looks start
    // over.
    nothing_seen = count;
    if (before != count) {
      recheck_at = SteadyClock::now() + limits.recheck;
      return;
    }
    last_seen = count;
    return;
  }
  last_seen = count;
  // Watching may have been turned off while the read ran; the change stays settled but is not
  // reported.
  if (!watching) return;
  std::shared_ptr<ChangeSink> s;
  {
    std::lock_guard lock(mutex);
    s = sink;
  }
  if (!s) return;
  if (auto* t = result.text()) {
    s->text(std::move(*t));
  } else if (auto size = result.oversize()) {
    s->oversize(*size);
  }
}

void X11Clipboard::Impl::on_property_notify(const xcb_property_notify_event_t* ev) {
  if (ev->window == window) {
    // Our own deletions raise events on this window too, so only a new value on the active read's
    // property counts as a chunk.
    if (ev->state == XCB_PROPERTY_NEW_VALUE && !reads.empty() && reads.front().active &&
        reads.front().stage == Stage::Incr && ev->atom == reads.front().prop) {
      on_incr_chunk(reads.front());
    }
    return;
  }
  // The requestor deletes the property once it has fetched a chunk, or the announcement, which
  // asks for the next one.
  if (ev->state != XCB_PROPERTY_DELETE) return;
  for (auto it = serving.begin(); it != serving.end(); ++it) {
    if (it->requestor == ev->window && it->property == ev->atom) {
      serve_next_chunk(*it);
      // Erasing invalidates the iterator, which is why the loop is left right after it.
      if (!it->text) serving.erase(it);
      return;
    }
  }
}

void X11Clipboard::Impl::serve_next_chunk(Serving& s) {
  const std::size_t left = s.text->size() - s.offset;
  // With the limit at 256 KiB, a text of 600 KiB goes out as 256, 256 and 88 KiB, then as an empty
  // chunk. The last one leaves the requestor told that the text is complete.
  const std::size_t n = std::min({left, limits.serve_chunk, max_direct});
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, s.requestor, s.property, s.type, 8, static_cast<std::uint32_t>(n),
                      s.text->data() + s.offset);
  s.offset += n;
  // Each chunk gets the full time again, so a large text is not cut off while its requestor keeps
  // fetching.
  s.deadline = SteadyClock::now() + limits.serve_timeout;
  if (n == 0) s.text.reset();  // the closing empty chunk went out
  xcb_flush(conn);
}

void X11Clipboard::Impl::serve(const xcb_selection_request_event_t* req) {
  // Older clients send no property; the ICCCM convention is to use the target's name in its place.
  const xcb_atom_t property = req->property == XCB_NONE ? req->target : req->property;
  bool ok = false;
  // A request timed before we took the selection was meant for an earlier owner and is refused.
  if (owned && req->selection == atoms.clipboard && (req->time == XCB_CURRENT_TIME || req->time >= owned->time)) {
    const xcb_atom_t t = req->target;
    if (t == atoms.targets) {
      // Listing the hint is what makes clipboard managers that honour it skip the text. STRING is
      // not listed, and a request for it is refused.
      const std::array<xcb_atom_t, 5> list{atoms.targets, atoms.timestamp, atoms.utf8, atoms.text_plain, atoms.hint};
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req->requestor, property, atoms.atom, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      ok = true;
    } else if (t == atoms.timestamp) {
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req->requestor, property, atoms.integer, 32, 1,
                          &owned->time);
      ok = true;
    } else if (t == atoms.hint) {
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req->requestor, property, atoms.hint, 8,
                          static_cast<std::uint32_t>(kHintValue.size()), kHintValue.data());
      ok = true;
    } else if (t == atoms.utf8 || t == atoms.text_plain) {
      const auto& text = *owned->text;
      // A text of exactly the limit still goes out in one piece; one byte more takes the
      // incremental path, or is refused when max_serving transfers are running.
      if (text.size() <= std::min(limits.serve_chunk, max_direct)) {
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req->requestor, property, t, 8,
                            static_cast<std::uint32_t>(text.size()), text.data());
        ok = true;
      } else if (serving.size() < limits.max_serving) {
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Must come before the announcement, or the deletion that asks for the first chunk could
        // go unnoticed.
        xcb_change_window_attributes(conn, req->requestor, XCB_CW_EVENT_MASK, &mask);
        const auto size = static_cast<std::uint32_t>(text.size());
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req->requestor, property, atoms.incr, 32, 1, &size);
        serving.push_back(Serving{req->requestor, property, t, owned->text, 0,
                                  SteadyClock::now() + limits.serve_timeout});
        ok = true;
      }
    }
  }
  // Granted or refused, the request gets its answer here, after the property is written, so the
  // requestor does not read too early.
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = req->time;
  n.requestor = req->requestor;
  n.selection = req->selection;
  n.target = req->target;
  n.property = ok ? property : XCB_NONE;
  xcb_send_event(conn, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  xcb_flush(conn);
}

// ---- the handle ----

std::shared_ptr<X11Clipboard> X11Clipboard::open(std::optional<std::string> display, X11Limits limits) {
  auto impl = std::make_shared<Impl>();
  impl->limits = limits;
  const char* env_display = std::getenv("DISPLAY");
  // An explicit display wins over the environment; an empty name counts as none.
  const char* name = display ? display->c_str() : env_display;
  if (name == nullptr || *name == '\0') {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    impl->unavailable =
        (wayland != nullptr && *wayland != '\0') ? Unavailable::UnsupportedSession : Unavailable::NoSession;
    return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
  }
  if (!impl->connect(name)) {
    impl->unavailable = Unavailable::NoSession;
    if (impl->conn) {
      xcb_disconnect(impl->conn);
      // Cleared so that the destructor of Impl does not disconnect a second time.
      impl->conn = nullptr;
    }
    return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
  }
  try {
    std::lock_guard lock(impl->thread_mutex);
    {
      std::lock_guard l(impl->mutex);
      // Set before the thread exists, since run sets it to false when it ends and a later store
      // here could overwrite that.
      impl->thread_running = true;
    }
    // A raw pointer, so the thread does not keep its own state alive; stop has to end the thread
    // before the state goes.
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error&) {
    std::lock_guard l(impl->mutex);
    impl->thread_running = false;  // `start` reports the failure to its sink
  }
  return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::~X11Clipboard() { stop(); }

Capabilities X11Clipboard::capabilities() const {
  // Decided once by open; a connection lost later shows through the sink's failed(), not here.
  if (impl_->unavailable) return Capabilities{false, false, false, WatchMode::None, impl_->unavailable};
  return Capabilities{true, true, true, WatchMode::EventDriven, std::nullopt};
}

void X11Clipboard::start(std::shared_ptr<ChangeSink> sink, bool watching) {
  // The exchange lets a single caller through, even when several arrive at once.
  if (impl_->stopped.load() || impl_->started.exchange(true)) return;
  if (impl_->unavailable || !sink) return;
  bool running = false;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->sink = sink;
    running = impl_->thread_running;
  }
  const auto done = running ? impl_->call<bool>(
                                   [impl = impl_.get(), watching](const std::shared_ptr<Reply<bool>>& reply) {
                                     impl->set_watching(watching);
                                     reply->set(true);
                                   },
                                   false)
                             : std::nullopt;
  // Covers a thread that did not start or has ended, as well as a command that was not carried out
  // in time.
  if (!done || !*done) sink->failed();
}

// Waits for one round trip to the server (as a query of the clipboard would), so that a copy
// made after this returns is judged with the new setting.
void X11Clipboard::set_watching(bool on) {
  if (impl_->unavailable) return;
  impl_->call<bool>(
      [impl = impl_.get(), on](const std::shared_ptr<Reply<bool>>& reply) {
        impl->set_watching(on);
        reply->set(true);
      },
      false);
}

Classified X11Clipboard::read_text() {
  if (impl_->unavailable) return Classified::nothing();
  auto r = impl_->call<Classified>(
      [impl = impl_.get()](const std::shared_ptr<Reply<Classified>>& reply) {
        if (impl->owned) {
          reply->set(Classified::nothing());  // what we placed carries the hint
          return;
        }
        ReadJob job;
        job.kind = ReadKind::ReadNow;
        job.marker_check = true;
        // The job carries the reply away, so the command returns at once and finish answers the
        // caller later.
        job.reply = reply;
        impl->reads.push_back(std::move(job));
        impl->start_next_read();
      },
      Classified::nothing());
  if (!r) return Classified::nothing();
  return std::move(*r);
}

bool X11Clipboard::write_text(std::string_view text) {
  if (impl_->unavailable) return false;
  // Held through a shared pointer because the closure is not mutable, yet the text has to be moved
  // out of it.
  auto copy = std::make_shared<SecretString>(text);
  auto r = impl_->call<bool>(
      [impl = impl_.get(), copy](const std::shared_ptr<Reply<bool>>& reply) {
        reply->set(impl->write(std::move(*copy)));
      },
      false);
  return r.value_or(false);
}

void X11Clipboard::clear_if_holds(TextPredicate predicate) {
  if (impl_->unavailable) return;
  impl_->call<bool>(
      [impl = impl_.get(), predicate = std::move(predicate)](const std::shared_ptr<Reply<bool>>& reply) {
        if (impl->owned) {
          // Our own text is compared directly; no conversion is needed. Here and in finish the
          // predicate runs on the X thread.
          if (predicate(impl->owned->text->view())) impl->clear_selection();
          reply->set(true);
          return;
        }
        ReadJob job;
        job.kind = ReadKind::Clear;
        job.marker_check = false;
        job.predicate = predicate;
        job.done = reply;
        impl->reads.push_back(std::move(job));
        impl->start_next_read();
      },
      false);
}

void X11Clipboard::stop() {
  impl_->stopped.store(true);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // The descriptor does not exist when the clipboard is unavailable.
  if (impl_->wake_fd >= 0) impl_->wake();
  std::thread t;
  {
    std::lock_guard lock(impl_->thread_mutex);
    // Whoever swaps the handle out joins it; a later call finds an empty one and has nothing to
    // wait for.
    t.swap(impl_->thread);
  }
  if (t.joinable()) {
    // True when stop is reached from a sink callback on the X thread, which cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace weftline_clipboard
