// Start at login, the update notice, and the maker's web pages: each runs its work as one job
// on the blocking pool and waits for it.
#include <fmt/format.h>

#include <cstdlib>

#include "commands/arguments.hpp"
#include "commands/bodies.hpp"
#include "quillmar_desktop/autostart.hpp"
#include "quillmar_desktop/context/context.hpp"
#include "quillmar_desktop/error_objects.hpp"
#include "quillmar_desktop/opener.hpp"
#include "weftline_async/blocking.hpp"

namespace quillmar_desktop::commands::bodies {

namespace {

using update_notice::NoticeError;
using update_notice::StateResult;

// Copies the value out, because the memory getenv points to belongs to the environment. A variable
// that is set but empty gives an empty string, not nullopt. The name becomes a std::string first,
// since getenv needs a terminating zero and a string_view promises none.
std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Runs one operation of the update notice on the blocking pool; a job that does not finish
// is a storage failure.
template <class Op>
awaitable<Answer> notice_job(Call& c, Op op) {
  auto notice = c.state(c.app().notice, "notice");
  if (!notice) co_return std::unexpected(std::move(notice.error()));
  // The job captures its own copies of the state handle and of op, so the work on the pool does
  // not reach back into this coroutine's frame or into c.
  auto job = weftline_async::spawn_blocking(c.app().blocking, [store = *notice, op] { return op(*store); });
  auto done = co_await std::move(job);
  // The result has two layers: the outer one fails when the job did not finish, the inner one
  // carries the operation's own NoticeError. The outer test has to come first, because the next
  // one dereferences done.
  if (!done) co_return refuse(error_object(NoticeError::Storage));
  if (!*done) co_return refuse(error_object(done->error()));
  co_return std::move(**done);
}

// The path follows the host with nothing between them, so it must begin with a slash. Callers pass
// string literals, which outlive the coroutine, and the job owns the finished URL.
awaitable<Answer> open_page(Call& c, std::string_view path) {
  auto job = weftline_async::spawn_blocking(
      c.app().blocking,
      [url = fmt::format("https://{}{}", context::site_host, path)] { return opener::open_url(url); });
  auto started = co_await std::move(job);
  if (!started || !*started) co_return refuse(error_object(NoticeError::Opener));
  co_return null_answer();
}

}  // namespace

awaitable<Answer> autostart_get(Call& c) {
  auto job = weftline_async::spawn_blocking(c.app().blocking, [] { return autostart::get(process_env); });
  auto enabled = co_await std::move(job);
  // Only an unfinished job is an error here: autostart::get answers false for a missing,
  // unreadable or malformed entry, so these reach the page as switched off.
  if (!enabled) co_return refuse(error_object(autostart::Outcome::Failed));
  co_return Json(*enabled);
}

awaitable<Answer> autostart_set(Call& c) {
  auto enabled = c.required("enabled", read_bool);
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  auto job = weftline_async::spawn_blocking(c.app().blocking, [on = *enabled] {
    std::error_code ec;
    // This link gives the absolute path of the running executable, which autostart::set demands
    // before it writes an entry. If it cannot be read, the entry is left as it was.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return autostart::Outcome::Failed;
    return autostart::set(on, process_env, program);
  });
  auto outcome = co_await std::move(job);
  if (!outcome) co_return refuse(error_object(autostart::Outcome::Failed));
  if (*outcome != autostart::Outcome::Done) co_return refuse(error_object(*outcome));
  co_return null_answer();
}

awaitable<Answer> update_notice_get(Call& c) {
  return notice_job(c, [](UpdateNotice& n) { return n.get(); });
}

awaitable<Answer> update_notice_set_enabled(Call& c) {
  // Looked up here only so that a missing notice is reported ahead of a bad argument; notice_job
  // looks it up again for the work itself.
  if (auto notice = c.state(c.app().notice, "notice"); !notice) co_return std::unexpected(std::move(notice.error()));
  auto enabled = c.required("enabled", read_bool);
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  auto op = notice_job(c, [on = *enabled](UpdateNotice& n) { return n.set_enabled(on); });
  co_return co_await std::move(op);
}

awaitable<Answer> update_notice_check_now(Call& c) {
  return notice_job(c, [](UpdateNotice& n) { return n.check_now(); });
}

awaitable<Answer> update_notice_dismiss(Call& c) {
  // Keeps the order of update_notice_set_enabled: state first, then the argument, then the job.
  if (auto notice = c.state(c.app().notice, "notice"); !notice) co_return std::unexpected(std::move(notice.error()));
  auto kind = c.required("kind", read_dismiss_kind);
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  auto op = notice_job(c, [k = *kind](UpdateNotice& n) { return n.dismiss(k); });
  co_return co_await std::move(op);
}

awaitable<Answer> update_notice_offer_shown(Call& c) {
  return notice_job(c, [](UpdateNotice& n) { return n.offer_shown(); });
}

awaitable<Answer> update_notice_open_help_page(Call& c) { return open_page(c, "/help/"); }
awaitable<Answer> update_notice_open_terms_page(Call& c) { return open_page(c, "/legal/terms/"); }
awaitable<Answer> update_notice_open_privacy_page(Call& c) { return open_page(c, "/privacy/desktop/"); }
awaitable<Answer> update_notice_open_download_page(Call& c) { return open_page(c, "/download/"); }

awaitable<Answer> update_install_apply(Call&) { co_return refuse(unsupported_error()); }

}  // namespace quillmar_desktop::commands::bodies
