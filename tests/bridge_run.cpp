// bridge-run: the bridge host over the process environment, as the desktop runs it, for tests
// and manual checks. Every sink or port call is printed as one line "<event> <payload>"; logs
// go to standard error. One request per line on standard input:
//   retry | start-here | shutdown | preview full|keep | reset full|keep | invite
// each answered "reply <request> <compact JSON>". At the end of the input the exit request is
// made and the program exits 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "quillmar_desktop/engine_bridge/host.hpp"
#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "quillmar_desktop/engine_bridge/sink.hpp"
#include "quillmar_desktop/engine_bridge/value_forms.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_log/log.hpp"

namespace {

namespace bridge = quillmar_desktop::engine_bridge;
namespace model = bridge::model;
using model::Json;

// Host tasks print from the runtime's threads while main prints replies, so the lock keeps each
// line whole.
std::mutex out_mutex;
FILE* out = stdout;  // the program's own lines; the logger's standard output goes to stderr

void print(std::string_view head, const std::string& payload) {
  std::lock_guard lock(out_mutex);
  // A string_view need not end in a null byte, so its length is passed along.
  std::fprintf(out, "%.*s %s\n", static_cast<int>(head.size()), head.data(), payload.c_str());
  // A pipe is buffered in blocks; without the flush a test waiting for a line might not see it
  // until much later.
  std::fflush(out);
}

std::optional<std::string> env_of(std::string_view name) {
  // getenv needs a null-terminated name, hence the temporary string. A variable that is set but
  // empty gives an empty string, an unset one nothing.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// The code, message and unchanged keys exist only for a failed reset; one that is not applicable
// has the error key alone.
Json reset_error(const bridge::ResetCommandError& e) {
  Json j = Json::object();
  if (e.kind == bridge::ResetCommandError::Kind::NotApplicable) {
    j["error"] = "notApplicable";
    return j;
  }
  j["error"] = "failed";
  j["code"] = e.code;
  j["message"] = e.message;
  j["unchanged"] = e.unchanged;
  return j;
}

model::PreviewPeerStatus peer_status(std::string_view s) {
  if (s == "trusted") return model::PreviewPeerStatus::Trusted;
  if (s == "revoked") return model::PreviewPeerStatus::Revoked;
  if (s == "needs_repair") return model::PreviewPeerStatus::NeedsRepair;
  return model::PreviewPeerStatus::Other;
}

// Absent values are written as null, so the set of keys is the same for every preview. The form is
// taken from the request.
Json preview_json(const weftline_core::reset::ResetPreview& p, bool keep) {
  Json j = Json::object();
  j["form"] = model::name(keep ? model::ResetForm::KeepIdentity : model::ResetForm::Full);
  j["deviceName"] = p.device_name ? Json(*p.device_name) : Json(nullptr);
  j["fingerprint"] = p.fingerprint ? Json(*p.fingerprint) : Json(nullptr);
  j["canKeepIdentity"] = p.can_keep_identity;
  // The cast carries over the bare number, so both enums must give the same kind the same value;
  // the same goes for the key check below.
  j["refusal"] = p.refusal ? Json(model::name(static_cast<model::ResetRefusal>(p.refusal->kind))) : Json(nullptr);
  j["keyCheck"] = model::name(static_cast<model::KeyCheck>(p.key_check));
  Json peers = Json::array();
  for (const auto& peer : p.peers) {
    Json e = Json::object();
    // The alias wins over the name the peer gave itself.
    e["name"] = peer.alias.value_or(peer.display_name);
    e["status"] = model::name(peer_status(peer.status));
    peers.push_back(std::move(e));
  }
  j["peers"] = std::move(peers);
  return j;
}

Json report_json(const weftline_core::reset::ResetOutcome& o) {
  Json j = Json::object();
  // Unlike in the preview, the form comes from the outcome, so it shows what was done.
  j["form"] = model::name(o.keep_identity ? model::ResetForm::KeepIdentity : model::ResetForm::Full);
  j["nothingToRemove"] = o.nothing_to_remove;
  Json left = Json::array();
  for (const auto& path : o.part_files_left) left.push_back(path.string());
  j["partFilesLeft"] = std::move(left);
  j["onlyDefaultIncomingSearched"] = o.only_default_incoming_searched;
  j["keptFingerprint"] = o.kept_fingerprint ? Json(*o.kept_fingerprint) : Json(nullptr);
  return j;
}

// If the value cannot be dumped, the line still carries valid JSON.
std::string text(const Json& j) { return model::dump(j).value_or("null"); }

struct Args {
  // These defaults equal the ten seconds and one second that the desktop's setup passes to the
  // host.
  std::chrono::milliseconds probe_window{10'000};
  std::chrono::milliseconds reconnect_base{1'000};
  bool clipboard = false;
};

// An unknown argument, or a value option at the very end without its value, gives nothing, and
// main prints the usage and exits with 2.
std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--probe-window-ms" && has_value) {
      // The increment consumes the value, so the loop does not read it as an option.
      a.probe_window = std::chrono::milliseconds(std::strtoll(argv[++i], nullptr, 10));
    } else if (arg == "--reconnect-base-ms" && has_value) {
      a.reconnect_base = std::chrono::milliseconds(std::strtoll(argv[++i], nullptr, 10));
    } else if (arg == "--clipboard") {
      a.clipboard = true;
    } else {
      return std::nullopt;
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) {
    std::cerr << "usage: bridge-run [--probe-window-ms N] [--reconnect-base-ms N] [--clipboard]" << std::endl;
    return 2;
  }
  // The logger writes to descriptor 1: keep our lines on a copy of it and send the logs to stderr.
  const int lines_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  // The copy was made first; after this call descriptor 1 is standard error and the original
  // output is reachable through the copy alone. The copy is numbered 3 or higher, so it takes no
  // standard descriptor's place, and it closes on exec.
  if (lines_fd < 0 || ::dup2(2, 1) < 0) return 2;
  out = ::fdopen(lines_fd, "w");
  if (!out) return 2;
  // Comes after the redirection, so that nothing logged during start-up can land among the
  // program's own lines.
  weftline_log::init_from_env();

  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  bridge::SinkPorts ports;
  // Returning true tells the sink that the event was delivered.
  ports.emit = [](std::string_view event, const std::string& payload) {
    print(event, payload);
    return true;
  };
  // The revision alone is printed, which is enough to follow the order of updates.
  ports.tray = [](const model::EngineSnapshot& s) { print("tray", std::to_string(s.revision)); };
  ports.update_offer = [](const model::EngineSnapshot&) { print("update-offer", "null"); };
  ports.default_target = [](const model::EngineSnapshot&) { print("default-target", "null"); };
  ports.notify_offer = [](const model::PendingOffer& o, const std::optional<std::string>& name) {
    Json j = Json::object();
    j["fileName"] = o.file_name;
    j["peer"] = name ? Json(*name) : Json(nullptr);
    print("notify-offer", text(j));
  };
  ports.notify_clipboard = [](const bridge::ClipboardNotice& n) {
    Json j = Json::object();
    j["from"] = n.sender_name ? Json(*n.sender_name) : Json(nullptr);
    j["len"] = n.length;
    print("notify-clipboard", text(j));
  };

  bridge::BridgeContext ctx{std::make_shared<model::SharedSnapshot>(), std::make_shared<model::SharedActivityLog>(),
                            std::make_shared<bridge::PortSink>(std::move(ports))};
  auto [tx, rx] = weftline_async::unbounded_channel<bridge::BridgeRequest>();
  // The handle and the host share one snapshot and one log, so what the host writes is what the
  // handle reads. Requests travel the other way, through the channel.
  bridge::EngineBridge handle(ctx.snapshot, ctx.log, std::move(tx), clock);

  bridge::host::HostParams params;
  params.probe_window = args->probe_window;
  params.reconnect_base = args->reconnect_base;
  params.env = env_of;
  params.open_clipboard = args->clipboard;
  bridge::host::HostRuntime hr;
  hr.executor = rt.executor();
  hr.blocking_pool = rt.blocking_executor();
  hr.clock = clock;
  hr.uid = ::geteuid();
  // The host runs on the runtime's threads, so it keeps working and printing events while main
  // blocks on standard input.
  auto task = weftline_async::spawn(rt.executor(), bridge::host::run(std::move(params), ctx, std::move(rx), hr));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "retry") {
      // retry returns nothing to wait for, so the reply means that the request was made, not that
      // a retry succeeded.
      handle.retry();
      print("reply retry", "null");
    } else if (line == "start-here") {
      // Main blocks until the answer is there, so requests are handled one at a time. Event lines
      // may still appear between a request and its reply.
      auto r = weftline_async::block_on(rt.executor(), handle.start_here());
      // Success is printed as null; an object appears only on an error.
      Json j = nullptr;
      if (!r) {
        j = Json::object();
        j["error"] = r.error().kind == bridge::StartHereError::Kind::Failed ? "failed" : "notApplicable";
        if (r.error().failure) j["failure"] = model::to_json(*r.error().failure);
      }
      print("reply start-here", text(j));
    } else if (line == "shutdown") {
      // Leaves the loop and so takes the same way out as the end of the input.
      break;
    } else if (line == "preview full" || line == "preview keep") {
      const bool keep = line.ends_with("keep");
      auto r = weftline_async::block_on(rt.executor(), handle.reset_preview(keep));
      print("reply " + line, text(r ? preview_json(*r, keep) : reset_error(r.error())));
    } else if (line == "reset full" || line == "reset keep") {
      auto r = weftline_async::block_on(rt.executor(), handle.reset(line.ends_with("keep")));
      print("reply " + line, text(r ? report_json(*r) : reset_error(r.error())));
    } else if (line == "invite") {
      auto r = weftline_async::block_on(rt.executor(), handle.pairing(bridge::pairing::Invite{}));
      Json j = Json::object();
      // The pairing call can answer with other kinds of result; one that is not an invitation
      // leaves the object empty and prints {}.
      if (r && std::holds_alternative<bridge::Invitation>(*r)) {
        const auto& inv = std::get<bridge::Invitation>(*r);
        j["handle"] = inv.handle;
        j["expiresAt"] = inv.expires_at;
        j["qr"] = Json::object({{"size", inv.qr.size}, {"path", inv.qr.path}});
        j["canCopy"] = inv.can_copy;
        j["relayClass"] = inv.relay_class ? Json(model::name(*inv.relay_class)) : Json(nullptr);
      } else if (!r) {
        j["error"] = r.error().kind == bridge::PairingCommandError::Kind::Engine ? "engine" : "notApplicable";
      }
      print("reply invite", text(j));
    } else if (!line.empty()) {
      // An unknown request gets no reply line and does not end the program; an empty line is
      // ignored.
      std::cerr << "bridge-run: unknown request: " << line << std::endl;
    }
  }
  // The shutdown request has to go first, since joining waits for the host to finish. Both happen
  // while the runtime and clock still exist.
  weftline_async::block_on(rt.executor(), handle.shutdown());
  (void)weftline_async::block_on(rt.executor(), task.join());
  return 0;
}
