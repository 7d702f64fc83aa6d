#include "weftline_core/detail/rename.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <thread>

#include "weftline_core/detail/fs_util.hpp"

namespace weftline_core::detail {

RenameCalls RenameCalls::native() {
  RenameCalls c;
  c.rename_noreplace = [](const path& a, const path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  };
  c.link = [](const path& a, const path& b) { return ::link(a.c_str(), b.c_str()) == 0 ? 0 : errno; };
  c.unlink = [](const path& a) { return ::unlink(a.c_str()) == 0 ? 0 : errno; };
  c.rename = [](const path& a, const path& b) { return ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno; };
  c.create_exclusive = [](const path& a) {
    auto fd = open_fd(a, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    return fd ? 0 : fd.error();
  };
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return c;
}

namespace {

std::unexpected<RenameFailure> failed(int e) { return std::unexpected(RenameFailure{e, std::nullopt}); }
std::unexpected<RenameFailure> stopped_at(RenameStep s) { return std::unexpected(RenameFailure{0, s}); }

bool empty_regular(const path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

std::expected<void, RenameFailure> link_then_unlink(const path& from, const path& to, const RenameStop& stop,
                                                    const RenameCalls& calls) {
  const int e = calls.link(from, to);
  if (e == 0) {
    if (stop && stop(RenameStep::AfterLink)) return stopped_at(RenameStep::AfterLink);
    (void)calls.unlink(from);
    return {};
  }
  if (e == EPERM || e == EMLINK || e == ENOTSUP || e == ENOSYS) {
    return claim_and_rename_with(from, to, [](RenameStep) { return false; }, calls);
  }
  return failed(e);
}

}  // namespace

std::expected<void, RenameFailure> rename_no_replace_via(const path& from, const path& to, RenameStrategy s,
                                                         const RenameStop& stop, const RenameCalls& calls) {
  switch (s) {
    case RenameStrategy::Exclusive: {
      const int e = calls.rename_noreplace(from, to);
      if (e == 0) return {};
      if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) return link_then_unlink(from, to, stop, calls);
      return failed(e);
    }
    case RenameStrategy::LinkThenUnlink: return link_then_unlink(from, to, stop, calls);
    default: return claim_and_rename_with(from, to, stop, calls);
  }
}

int rename_no_replace(const path& from, const path& to) noexcept {
  try {
    auto r = rename_no_replace_via(from, to, RenameStrategy::Exclusive, nullptr, RenameCalls::native());
    if (r) return 0;
    return r.error().error != 0 ? r.error().error : EIO;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

std::expected<void, RenameFailure> claim_and_rename_with(const path& from, const path& to, const RenameStop& stop,
                                                         const RenameCalls& calls) {
  if (const int e = calls.create_exclusive(to); e != 0) return failed(e);
  if (stop && stop(RenameStep::AfterPlaceholder)) return stopped_at(RenameStep::AfterPlaceholder);
  using std::chrono::milliseconds;
  const auto start = calls.now();
  milliseconds wait(100);
  int last = 0;
  for (;;) {
    if (!empty_regular(to)) return failed(EEXIST);
    last = calls.rename(from, to);
    if (last == 0) return {};
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(calls.now() - start);
    if ((last != EACCES && last != EPERM) || elapsed.count() > 9) break;
    calls.sleep(wait);
    wait = std::min(wait * 2, milliseconds(1000));
  }
  if (empty_regular(to)) (void)calls.unlink(to);
  return failed(last);
}

}  // namespace weftline_core::detail
