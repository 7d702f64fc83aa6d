/*
 * Turns a tray image into a PNG in a private folder and hands back the icon name a host can look
 * up. TrayIconFiles::open picks a base folder, then descends two levels by descriptor, checking
 * owner and mode at each, and keeps the last descriptor. name_for writes through that descriptor,
 * so files land in the folder that was checked even if its path is later changed. The set of
 * written pairs decides whether a call touches the disk at all. Failures are logged here and reach
 * the caller as an empty optional.
 */
#include "tray_icon_files.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

#include "log_targets.hpp"
#include "quillmar_desktop/context/context.hpp"
#include "quillmar_desktop/env_path.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::shell {

namespace {

namespace fs = std::filesystem;
using tray::IconState;
using tray::Tint;
using weftline_core::detail::Fd;

std::string_view state_word(IconState state) {
  switch (state) {
    case IconState::Idle:
      return "idle";
    case IconState::Online:
      return "online";
    case IconState::Transferring:
      return "transferring";
    case IconState::Attention:
      return "attention";
  }
  // Reached only by a value outside the enumerators above; the icon name then stays well formed.
  return "idle";
}

std::string error_text(int error) { return std::generic_category().message(error); }

// Opens the folder `name` inside `parent`, making it first when absent, without following a
// link, and leaves it with mode 0700. A folder of another user is refused rather than used.
std::expected<Fd, int> private_folder(int parent, const char* name) {
  // An existing entry is not an error here, but nothing is known about it yet: the open and the
  // checks below decide whether it can be used.
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  auto fd = weftline_core::detail::open_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  // Owner and mode are read from the open descriptor, not the path, so they describe the very
  // folder that is returned.
  const auto st = weftline_core::detail::stat_fd(fd->get());
  if (!st) return std::unexpected(st.error());
  if (st->st_uid != ::geteuid()) return std::unexpected(EPERM);
  // The mask includes the set-id and sticky bits, so 0755 and 01700 both lead to a chmod, while an
  // exact 0700 is left alone.
  if ((st->st_mode & 07777) != 0700 && ::fchmod(fd->get(), 0700) != 0) return std::unexpected(errno);
  return std::move(*fd);
}

// The folder the icon folder goes into: the runtime folder, else the user's cache folder.
std::optional<fs::path> base_folder(const weftline_core::state::EnvLookup& env) {
  std::error_code ec;
  if (auto run = absolute_var(env, "XDG_RUNTIME_DIR"); run && fs::is_directory(*run, ec)) return run;
  std::optional<fs::path> cache = absolute_var(env, "XDG_CACHE_HOME");
  if (!cache) {
    if (auto home = absolute_var(env, "HOME")) cache = *home / ".cache";
  }
  // An error here is not reported; if the folder is still missing, opening it in
  // TrayIconFiles::open fails and logs the reason.
  if (cache) fs::create_directories(*cache, ec);
  return cache;
}

// Paints the image's alpha in the tint and writes it as a PNG, through a temporary file that
// replaces `file` in one step, so a host never reads half an icon.
std::expected<void, std::string> write_png(int dir, const std::string& file, Tint tint,
                                           const std::vector<std::uint8_t>& rgba) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, tray::kIconSize, tray::kIconSize);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::unexpected("cairo could not make an image");
  }
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < tray::kIconSize; ++y) {
    for (int x = 0; x < tray::kIconSize; ++x) {
      // Only the alpha byte, the fourth of each RGBA group, is used; the image's own colours are
      // dropped. With 64-pixel rows, x = 2, y = 1 reads index (64 + 2) * 4 + 3 = 267. The caller
      // must have checked the size, as nothing here does.
      const std::uint32_t a = rgba[static_cast<std::size_t>((y * tray::kIconSize + x) * 4 + 3)];
      // cairo keeps colour premultiplied by alpha: white at alpha a is (a, a, a).
      const std::uint32_t c = tint == Tint::White ? a : 0;
      // Alpha 128 gives 0x80808080 in white and 0x80000000 in black.
      const std::uint32_t pixel = (a << 24) | (c << 16) | (c << 8) | c;
      // Rows are placed by cairo's stride, which may exceed the pixel width. ARGB32 is a
      // native-endian 32-bit value, so copying the whole integer is right on either byte order.
      std::memcpy(data + static_cast<std::ptrdiff_t>(y) * stride + x * 4, &pixel, sizeof pixel);
    }
  }
  // Cairo must be told that the pixels were changed behind its back before it reads the surface
  // again.
  cairo_surface_mark_dirty(surface);

  const std::string tmp = file + ".tmp";
  // Truncating lets a temporary file left by an interrupted run be reused, and a link under that
  // name is refused.
  auto fd = weftline_core::detail::open_at(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) {
    cairo_surface_destroy(surface);
    return std::unexpected(error_text(fd.error()));
  }
  // Cairo's callback can return only a status, so the errno of a failed write is carried out
  // through this struct.
  struct Sink {
    int fd;
    int error = 0;
  } sink{fd->get()};
  const cairo_status_t status = cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* bytes, unsigned int length) {
        auto* s = static_cast<Sink*>(closure);
        auto written = weftline_core::detail::write_all(s->fd, std::span<const std::uint8_t>(bytes, length));
        if (written) return CAIRO_STATUS_SUCCESS;
        s->error = written.error();
        return CAIRO_STATUS_WRITE_ERROR;
      },
      &sink);
  cairo_surface_destroy(surface);
  fd->reset();
  if (status != CAIRO_STATUS_SUCCESS) {
    ::unlinkat(dir, tmp.c_str(), 0);
    // A failed write reports its own errno; a failure inside cairo leaves error at 0 and reports
    // cairo's status text instead.
    return std::unexpected(sink.error ? error_text(sink.error) : std::string(cairo_status_to_string(status)));
  }
  if (::renameat(dir, tmp.c_str(), dir, file.c_str()) != 0) {
    // Saved first, because the unlink below may overwrite errno.
    const int error = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(error_text(error));
  }
  return {};
}

}  // namespace

std::string tray_icon_name(IconState state, Tint tint) {
  return std::string(context::identity.bundle_id) + "-tray-" + std::string(state_word(state)) +
         (tint == Tint::White ? "-white" : "-black");
}

std::optional<TrayIconFiles> TrayIconFiles::open(const weftline_core::state::EnvLookup& env) {
  const auto base = base_folder(env);
  if (!base) {
    weftline_log::warn(kTrayLog,
                       "no folder for the tray icon: neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor HOME is set");
    return std::nullopt;
  }
  const std::string bundle(context::identity.bundle_id);
  const fs::path folder = *base / bundle / "tray";
  auto fail = [&](int error) {
    weftline_log::warn(kTrayLog, "the tray icon folder could not be prepared",
                       {{"folder", folder.string()}, {"error", error_text(error)}});
    return std::nullopt;
  };
  // The base may itself be reached through a link; the refusal of links starts with the two levels
  // below it.
  auto base_fd = weftline_core::detail::open_fd(*base, O_RDONLY | O_DIRECTORY);
  if (!base_fd) return fail(base_fd.error());
  auto bundle_fd = private_folder(base_fd->get(), bundle.c_str());
  if (!bundle_fd) return fail(bundle_fd.error());
  auto tray_fd = private_folder(bundle_fd->get(), "tray");
  if (!tray_fd) return fail(tray_fd.error());
  return TrayIconFiles(folder, std::move(*tray_fd));
}

std::optional<std::string> TrayIconFiles::name_for(IconState state, Tint tint, const std::vector<std::uint8_t>& rgba) {
  // write_png indexes the buffer without bounds checks, so this test has to come before it.
  if (rgba.size() != tray::kIconBytes) {
    weftline_log::warn(kTrayLog, "the tray icon image has the wrong size", {{"bytes", rgba.size()}});
    return std::nullopt;
  }
  std::string name = tray_icon_name(state, tint);
  // The pair alone is the key: a second call for the same state and tint returns the name without
  // looking at rgba, even if the image differs.
  if (written_.contains({state, tint})) return name;
  if (auto written = write_png(dir_.get(), name + ".png", tint, rgba); !written) {
    weftline_log::warn(kTrayLog, "the tray icon could not be written",
                       {{"file", (folder_ / (name + ".png")).string()}, {"error", written.error()}});
    return std::nullopt;
  }
  // Recorded only after a successful write, so a failed one is tried again on the next call.
  written_.insert({state, tint});
  return name;
}

}  // namespace quillmar_desktop::shell
