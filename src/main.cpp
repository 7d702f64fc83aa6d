#include <cstdio>
#include <cstring>
#include <string_view>

#include "quillmar_desktop/context/context.hpp"
#include "quillmar_desktop/shell/application.hpp"
#include "weftline_core/embed/embed.hpp"
#include "weftline_core/version.hpp"
#include "weftline_hardening/hardening.hpp"
#include "weftline_log/log.hpp"

namespace {
constexpr std::string_view app_version = quillmar_desktop::context::app_version;
}

int main(int argc, char** argv) {
  // Hardening comes before anything else, the version answer included; its outcome is logged
  // once logging stands.
  const weftline_hardening::Report hardening = weftline_hardening::apply();

  // Only the first argument after the program path counts, compared byte for byte.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quillmar-desktop %.*s (engine %.*s)\n", static_cast<int>(app_version.size()), app_version.data(),
                static_cast<int>(weftline_core::engine_version.size()), weftline_core::engine_version.data());
    return 0;
  }

  weftline_log::init_from_env();
  hardening.log();
  // The program usually hosts the engine: a few malloc arenas keep freed memory from piling
  // up per run-time thread.
  weftline_core::embed::limit_heap_arenas();

  // Returns only when the program cannot start.
  return quillmar_desktop::shell::run(argc, argv);
}
