// The transfer methods: send, list, accept, get, and the user's cancel, pause and resume. The
// transfer engine does the work; a handler checks the parameters, looks up what it needs, asks
// the engine, wakes the reconcile so the change is published at once, and answers.
#include <bit>

#include "handlers.hpp"
#include "weftline_async/blocking.hpp"
#include "weftline_core/engine/api/paging.hpp"
#include "weftline_core/engine/reconcile.hpp"

namespace weftline_core::engine::api::handlers {

namespace asio = boost::asio;
namespace pipc = weftline_protocol::ipc;
namespace fields = weftline_protocol::fields;
namespace model = transfer::model;
using weftline_protocol::cbor::Value;

namespace {

// Handlers turn request parameters into typed values, look the transfer or peer up, and only then
// ask the transfer engine to act. Cancel, pause and resume share one coroutine, which uses the
// same lookup as the get method, so a transfer that is missing or belongs to another peer is
// refused before the engine is asked. Every successful change notifies `reconcile_wake`, while the
// reads do not. Listing merges incoming and outgoing rows into one ordered page. File system
// checks run on the blocking pool so that a slow disk does not hold up the coroutines.
constexpr std::size_t kPathMax = 4096;
constexpr std::string_view kNotPendingText = "the transfer is not waiting to be accepted";
constexpr std::string_view kNotDirectoryText = "destination is not a directory";
constexpr std::string_view kBrowserFileText = "a file for a transfer exists only in the browser engine";

enum class Step : std::uint8_t { Cancel, Pause, Resume };

// An absolute path, or the description's refusal; the file system is not looked at.
std::expected<std::filesystem::path, ApiError> require_dir(const std::string& text, std::string_view description) {
  // The empty test must come first, since front() on an empty string is undefined. `a/b` with the
  // description "path" gives "path must be an absolute path".
  if (text.empty() || text.front() != '/')
    return std::unexpected(ApiError::invalid(std::string(description) + " must be an absolute path"));
  return std::filesystem::path(text);
}

// Builds a fresh view of the incoming folder for each call, which suits a single record; the list
// method shares one view over its page.
pipc::TransferInfo incoming_info(const Inner& inner, const model::Incoming& row) {
  return reconcile::incoming_info_of(row, reconcile::IncomingView{inner.kind, inner.settings->incoming_dir()});
}
pipc::TransferInfo outgoing_info(const Inner& inner, const model::Outgoing& row) {
  // The file system is passed as null when the engine has no seams.
  return reconcile::outgoing_info_of(
      row, reconcile::outgoing_view(inner.kind, inner.seams ? inner.seams->file_system() : nullptr));
}

struct Named {
  model::TransferIdBytes id{};
  std::string peer;
  seams::Direction direction = seams::Direction::Incoming;
};

// Keys 1 (transfer id), 2 (peer id) and 3 (direction), in that order.
std::expected<Named, ApiError> take_named(Params& p) {
  auto id = fields::take_id16(p, 1);
  if (!id) return std::unexpected(ApiError::from(id.error()));
  // The same constant is both minimum and maximum, so the peer id must have exactly that length.
  auto peer = fields::take_text_range(p, 2, kPeerIdLen, kPeerIdLen);
  if (!peer) return std::unexpected(ApiError::from(peer.error()));
  auto direction = fields::take_enum(p, 3, 1, 2);
  if (!direction) return std::unexpected(ApiError::from(direction.error()));
  // The value was limited to 1 and 2 when it was read, so whatever is not 1 is outgoing.
  return Named{*id, std::move(*peer), *direction == 1 ? seams::Direction::Incoming : seams::Direction::Outgoing};
}

// The transfer's record in the named direction; an outgoing transfer of another peer is not found.
asio::awaitable<std::expected<pipc::TransferInfo, ApiError>> transfer_get(const std::shared_ptr<Inner>& inner,
                                                                         const Named& n) {
  // Incoming transfers are looked up by peer and id together, because peers choose those ids and
  // two peers may use the same one. Outgoing ones are found by id alone, so their peer has to be
  // compared afterwards.
  if (n.direction == seams::Direction::Incoming) {
    auto reading = inner->transfers->incoming(n.peer, n.id);
    auto row = co_await std::move(reading);
    if (!row) co_return std::unexpected(ApiError::from(row.error()));
    if (!*row) co_return std::unexpected(ApiError::not_found());
    co_return incoming_info(*inner, **row);
  }
  auto reading = inner->transfers->outgoing(n.id);
  auto row = co_await std::move(reading);
  if (!row) co_return std::unexpected(ApiError::from(row.error()));
  if (!*row || (*row)->peer_id != n.peer) co_return std::unexpected(ApiError::not_found());
  co_return outgoing_info(*inner, **row);
}

struct IsDirectoryJob {
  std::filesystem::path path;
  bool operator()() const {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);  // follows links; a failure is "no"
  }
};

asio::awaitable<Outcome> transfer_control(ApiSession& s, Params p, Step step) {
  auto named = take_named(p);
  if (!named) co_return refuse(std::move(named.error()));
  // A client below minor 1 does not have key 4 read at all, so sending it changes nothing. From
  // minor 1 on, a file given with a resume is refused.
  if (step == Step::Resume && s.minor() >= 1) {
    auto file = fields::take_opt_text(p, 4);
    if (!file) co_return refuse(ApiError::from(file.error()));
    if (*file) co_return refuse(ApiError::invalid(kBrowserFileText));
  }
  const auto inner = s.inner();
  auto looking = transfer_get(inner, *named);
  auto found = co_await std::move(looking);
  if (!found) co_return refuse(std::move(found.error()));
  // Only the named side acts: a peer chooses its incoming ids and knows our outgoing ones.
  auto& engine = *inner->transfers;
  // Only the chosen branch is evaluated, so a single engine operation is started.
  auto running = step == Step::Cancel  ? engine.cancel(named->direction, named->peer, named->id)
                 : step == Step::Pause ? engine.pause(named->direction, named->peer, named->id)
                                       : engine.resume(named->direction, named->peer, named->id);
  auto done = co_await std::move(running);
  if (!done) co_return refuse(ApiError::from(done.error()));
  inner->reconcile_wake.notify_one();
  co_return no_result();
}

}  // namespace

asio::awaitable<Outcome> transfer_send(ApiSession& s, Params p) {
  auto peer = fields::take_text_range(p, 1, kPeerIdLen, kPeerIdLen);
  if (!peer) co_return refuse(ApiError::from(peer.error()));
  auto path_text = fields::take_text_range(p, 2, 1, kPathMax);
  if (!path_text) co_return refuse(ApiError::from(path_text.error()));
  auto path = require_dir(*path_text, "path");
  if (!path) co_return refuse(std::move(path.error()));
  const auto inner = s.inner();
  auto loading = load_peer(inner, *peer);
  auto row = co_await std::move(loading);
  if (!row) co_return refuse(std::move(row.error()));
  // Trust is checked before the transfer is created, which gives the caller the specific code.
  if (row->status != db::dbq::PeerStatus::Trusted) co_return refuse(ApiError(ErrorCode::PeerNotTrusted));
  auto adding = inner->transfers->add_file(std::move(*peer), std::move(*path));
  auto id = co_await std::move(adding);
  if (!id) co_return refuse(ApiError::from(id.error()));
  inner->reconcile_wake.notify_one();
  co_return answer(Value::map({{1, Value::bytes(std::span<const std::uint8_t>(*id))}}));
}

asio::awaitable<Outcome> transfer_list(ApiSession& s, Params p) {
  auto direction = fields::take_opt_enum_strict(p, 1, 1, 2);
  if (!direction) co_return refuse(ApiError::from(direction.error()));
  auto peer = fields::take_opt_text_range(p, 2, kPeerIdLen, kPeerIdLen);
  if (!peer) co_return refuse(ApiError::from(peer.error()));
  auto all = fields::take_opt_bool(p, 3);
  if (!all) co_return refuse(ApiError::from(all.error()));
  auto page = page_params(p);
  if (!page) co_return refuse(std::move(page.error()));
  std::optional<transfer::rows::PageCursor> cursor;
  if (page->cursor) {
    const auto& c = *page->cursor;
    // The length has to be right before the bytes are used: the loop and the copy below index into
    // the cursor with no check of their own.
    if (c.size() != kTransferCursorLen) co_return refuse(ApiError::invalid(kInvalidCursorText));
    std::uint64_t at = 0;
    // The cursor starts with the creation time, 8 bytes with the highest first: six zero bytes,
    // then 1 and 2, give 1 * 256 + 2 = 258. Byte 8 is the side, and the rest is the transfer id.
    for (std::size_t i = 0; i < 8; ++i) at = (at << 8) | c[i];
    transfer::rows::PageCursor pc;
    pc.created_at = std::bit_cast<std::int64_t>(at);  // 2^63 and above read as negative: no rows
    pc.side = c[8];
    std::copy(c.begin() + 9, c.end(), pc.transfer_id.begin());
    cursor = pc;
  }
  const auto inner = s.inner();
  transfer::rows::PageQuery q;
  q.cursor = cursor;
  q.peer = *peer;
  // One row more than the page holds shows whether another page follows. The limit is widened
  // before the addition, so a limit at the top of a narrower type cannot wrap to 0.
  q.limit = std::uint64_t{page->limit} + 1;
  q.all = all->value_or(false);
  std::optional<transfer::rows::PageQuery> in_query;
  std::optional<transfer::rows::PageQuery> out_query;
  // A direction that was not given differs from both 1 and 2, so both queries run. With 1 only the
  // incoming query is set, with 2 only the outgoing one.
  if (*direction != 2U) {
    in_query = q;
    in_query->side = 1;
  }
  if (*direction != 1U) {
    out_query = q;
    out_query->side = 2;
  }
  auto reading = inner->transfers->pages(std::move(in_query), std::move(out_query));
  auto pages = co_await std::move(reading);
  if (!pages) co_return refuse(ApiError::from(pages.error()));
  std::vector<pipc::TransferInfo> records;
  records.reserve(pages->incoming.size() + pages->outgoing.size());
  if (!pages->incoming.empty()) {
    // One look at the incoming folder for the whole page.
    const reconcile::IncomingView view{inner->kind, inner->settings->incoming_dir()};
    for (const auto& r : pages->incoming) records.push_back(reconcile::incoming_info_of(r, view));
  }
  for (const auto& r : pages->outgoing) records.push_back(outgoing_info(*inner, r));
  // Each side arrives as its own run, so the two are sorted together before the cut. With a limit
  // of 50, each side may bring 51 rows; the 102 are ordered and reduced to 51. This needs each
  // side to return its first rows in the same order as list_order.
  std::stable_sort(records.begin(), records.end(), reconcile::list_order);
  if (records.size() > q.limit) records.resize(q.limit);
  const auto minor = s.minor();
  // The record count passed here may be one above the page limit, which is how fill_page can tell
  // that more follows. Records are encoded by index for the client's minor, and the next cursor is
  // made from a record in the same way.
  co_return answer(fill_page(
      records.size(), page->limit, [&](std::size_t i) { return records[i].to_value_at(minor); },
      [&](std::size_t i) { return transfer_cursor(records[i]); }));
}

asio::awaitable<Outcome> transfer_accept(ApiSession& s, Params p) {
  auto id = fields::take_id16(p, 1);
  if (!id) co_return refuse(ApiError::from(id.error()));
  auto peer = fields::take_text_range(p, 2, kPeerIdLen, kPeerIdLen);
  if (!peer) co_return refuse(ApiError::from(peer.error()));
  auto dest_text = fields::take_opt_text_range(p, 3, 1, kPathMax);
  if (!dest_text) co_return refuse(ApiError::from(dest_text.error()));
  // Stays empty when the request names no directory, and the engine is then asked to accept
  // without one.
  std::optional<std::filesystem::path> destination;
  if (*dest_text) {
    auto dir = require_dir(**dest_text, "destination directory");
    if (!dir) co_return refuse(std::move(dir.error()));
    destination = std::move(*dir);
  }
  const auto inner = s.inner();
  auto reading = inner->transfers->incoming(*peer, *id);
  auto row = co_await std::move(reading);
  if (!row) co_return refuse(ApiError::from(row.error()));
  if (!*row) co_return refuse(ApiError::not_found());
  // Gives an exact refusal for a transfer already past this point. The state may still change
  // during the awaits below, so the result of accept is checked as well.
  if ((*row)->state != model::InState::PendingAccept)
    co_return refuse(ApiError(ErrorCode::ProtocolViolation, std::string(kNotPendingText)));
  // The disk is looked at only after the transfer is known to be waiting, so a wrong id costs no
  // file access.
  if (destination) {
    auto checking = weftline_async::spawn_blocking(inner->pool, IsDirectoryJob{*destination});
    auto is_dir = co_await std::move(checking);
    // The outer test is for a job that failed on the pool, the inner one for a path that is not a
    // directory; both get the same answer.
    if (!is_dir || !*is_dir) co_return refuse(ApiError::invalid(kNotDirectoryText));
  }
  auto accepting = inner->transfers->accept(std::move(*peer), *id, std::move(destination));
  auto done = co_await std::move(accepting);
  if (!done) co_return refuse(ApiError::from(done.error()));
  inner->reconcile_wake.notify_one();
  co_return no_result();
}

// Not a coroutine itself: it hands back the awaitable of transfer_control, which owns the moved
// parameters. Pause and resume do the same.
asio::awaitable<Outcome> transfer_cancel(ApiSession& s, Params p) {
  return transfer_control(s, std::move(p), Step::Cancel);
}
asio::awaitable<Outcome> transfer_pause(ApiSession& s, Params p) {
  return transfer_control(s, std::move(p), Step::Pause);
}
asio::awaitable<Outcome> transfer_resume(ApiSession& s, Params p) {
  return transfer_control(s, std::move(p), Step::Resume);
}

// Shares its lookup with cancel, pause and resume, so all four give the same refusal for a
// transfer that is not there.
asio::awaitable<Outcome> transfer_get(ApiSession& s, Params p) {
  auto named = take_named(p);
  if (!named) co_return refuse(std::move(named.error()));
  auto looking = transfer_get(s.inner(), *named);
  auto found = co_await std::move(looking);
  if (!found) co_return refuse(std::move(found.error()));
  co_return answer(found->to_value_at(s.minor()));
}

// Only the browser engine exports: its host reads a transfer's file back through the reference.
// Other kinds answer as for an unknown method, without reading the parameters.
asio::awaitable<Outcome> transfer_export(ApiSession& s, Params p) {
  const auto inner = s.inner();
  if (inner->kind != EngineKind::Browser || !inner->seams) co_return refuse(ApiError::unknown_method());
  auto named = take_named(p);
  if (!named) co_return refuse(std::move(named.error()));
  browser::ExportTarget target{named->peer, named->id, named->direction == seams::Direction::Incoming, {}};
  if (target.incoming) {
    auto reading = inner->transfers->incoming(named->peer, named->id);
    auto row = co_await std::move(reading);
    if (!row) co_return refuse(ApiError::from(row.error()));
    // An incoming file can be exported only once it is completed and has its final path. Every
    // other case answers as not found, so the caller does not learn which condition failed.
    if (!*row || (*row)->state != model::InState::Completed || !(*row)->final_path)
      co_return refuse(ApiError::not_found());
    target.path = *(*row)->final_path;
  } else {
    auto reading = inner->transfers->outgoing(named->id);
    auto row = co_await std::move(reading);
    if (!row) co_return refuse(ApiError::from(row.error()));
    if (!*row || (*row)->peer_id != named->peer) co_return refuse(ApiError::not_found());
    // An outgoing transfer is exported from its source file, whatever state the transfer is in.
    target.path = (*row)->source_path;
  }
  // The lambda has its own copy of the path, because it runs on a pool thread. The metadata is
  // that of the entry itself, so a symbolic link is refused even when it leads to a regular file,
  // unlike the directory check for accept, which follows links.
  auto checking = weftline_async::spawn_blocking(inner->pool, [fs = inner->seams->file_system(), path = target.path] {
    auto meta = fs->symlink_metadata(path);
    return meta && meta->is_file;
  });
  auto regular = co_await std::move(checking);
  if (!regular || !*regular) co_return refuse(ApiError::not_found());
  browser::ExportToken token{};
  // Without random bytes the request ends here, before anything is issued.
  if (!weftline_protocol::secret::fill_random(token)) co_return refuse(ApiError(ErrorCode::StorageFailure));
  {
    // `exports_mutex` guards the table of issued tokens. The entry is stored before the reference
    // is returned, so the host can use the reference as soon as it has the answer.
    std::lock_guard lock(inner->exports_mutex);
    inner->exports.issue(token, std::move(target));
  }
  co_return answer(Value::map({weftline_protocol::cbor::Entry{1, Value::text(browser::reference_of(token))}}));
}

}  // namespace weftline_core::engine::api::handlers
