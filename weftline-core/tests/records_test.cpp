/*
 * Checks how stored peers, clipboard state and transfers are turned into the records that IPC
 * clients see. Rows are built in memory, handed to the converting functions and compared field by
 * field, without opening a database. A peer record joins its row with the live session registry,
 * while a transfer record depends on a view whose engine kind changes the path and pause fields.
 * Invalid UTF-8 is replaced and negative times are kept out of the unsigned fields along the way.
 * One test also sends a record through the event bus to look at what a client receives.
 */
#include "weftline_core/engine/records.hpp"

#include <gtest/gtest.h>

#include "bus_support.hpp"
#include "weftline_core/engine/reconcile.hpp"
#include "weftline_crypto/identity.hpp"

namespace weftline_core::engine {
namespace {

namespace ipc = weftline_protocol::ipc;
namespace model = transfer::model;
using reconcile::TransferState;

// The letter fills both the 32-character peer id and the static key, so rows with different
// letters differ in both.
db::dbq::PeerRow row(char id, db::dbq::PeerStatus status = db::dbq::PeerStatus::Trusted) {
  db::dbq::PeerRow r;
  r.peer_id = std::string(32, id);
  r.static_public.fill(static_cast<std::uint8_t>(id));
  r.display_name = "Laptop";
  r.status = status;
  r.paired_at = 1'000;
  return r;
}

TEST(PeerRecord, FromRowAndRegistry) {
  sessions::Sessions s;
  auto trusted = row('a');
  trusted.alias = "Work";
  trusted.display_name = "Cafe\xCC\x81";  // decomposed é, reported composed
  trusted.last_seen_at = 5'000;
  trusted.platform = 7;
  // The session must be registered under the row's peer id, which is how the record finds its
  // link. With true as the last argument the link is reported as Relay.
  s.up(trusted.peer_id, 1, true);
  auto info = peer_info(trusted, s);
  EXPECT_EQ(info.peer_id.text, trusted.peer_id);
  // The alias wins as the name to show, but display_name and alias are still reported separately,
  // so a client can tell the peer's own name from the user's.
  EXPECT_EQ(info.name, "Work");
  EXPECT_EQ(info.display_name, "Caf\xC3\xA9");
  EXPECT_EQ(info.alias, "Work");
  EXPECT_EQ(info.fingerprint, weftline_crypto::identity::fingerprint(trusted.static_public));
  EXPECT_EQ(info.link, ipc::LinkState::Relay);
  EXPECT_EQ(info.last_seen_at, 5'000u);
  EXPECT_EQ(info.paired_at, 1'000u);
  EXPECT_EQ(info.platform, ipc::Platform::AndroidTv);
  EXPECT_EQ(info.policy, trusted.policy);

  // A revoked peer with a live session reports offline; negative times are left out or 0.
  auto revoked = row('r', db::dbq::PeerStatus::Revoked);
  // The two negative times end differently: last_seen_at is optional and is left out, while
  // paired_at must hold a number and becomes 0. A plain conversion to unsigned would turn -1 into
  // a huge time.
  revoked.last_seen_at = -1;
  revoked.paired_at = -5;
  // The session is up on purpose. Offline must then come from the revoked status and not from a
  // missing session.
  s.up(revoked.peer_id, 2, false);
  auto r = peer_info(revoked, s);
  EXPECT_EQ(r.link, ipc::LinkState::Offline);
  EXPECT_EQ(r.status, ipc::PeerStatus::Revoked);
  EXPECT_FALSE(r.last_seen_at);
  EXPECT_EQ(r.paired_at, 0u);
  EXPECT_FALSE(r.alias);
  EXPECT_EQ(r.name, "Laptop");
  EXPECT_FALSE(r.platform);
}

// A peer name holding an invalid byte still gives a frame every client can decode.
TEST(PeerRecord, InvalidUtf8IsReplacedBeforeTheRecordTravels) {
  sessions::Sessions s;
  events::EventBus bus;
  auto client = bus.open_client();
  client.minor->agree(5);
  client.subscription->set(events::Subscription::mask_of({1}));
  auto bad = row('b');
  // FF can't occur anywhere in UTF-8, and the C3 below opens a two-byte character that never ends.
  // Each is replaced by U+FFFD, the bytes EF BF BD, and the name follows because it is taken from
  // the alias.
  bad.display_name = "Phone\xFF";
  bad.alias = std::string("\xC3", 1);
  bus.publish(ipc::IpcEvent{ipc::events::Peer{peer_info(bad, s)}});
  const auto got = test::drain(*client.outbox);
  ASSERT_EQ(got.size(), 1u);
  const auto& info = std::get<ipc::events::Peer>(got[0].event).peer;
  EXPECT_EQ(info.display_name, "Phone\xEF\xBF\xBD");
  EXPECT_EQ(info.alias, "\xEF\xBF\xBD");
  EXPECT_EQ(info.name, "\xEF\xBF\xBD");
}

// Gives the same answer on each call. Passing nullopt plays a backend that is present but has no
// capabilities to report, which is a separate case from a null backend pointer.
class FixedCaps final : public ClipboardCapabilitySource {
 public:
  explicit FixedCaps(std::optional<ClipboardCapabilities> c) : caps(std::move(c)) {}
  std::optional<ClipboardCapabilities> capabilities() const override { return caps; }
  std::optional<ClipboardCapabilities> caps;
};

TEST(ClipboardRecord, Rules) {
  auto bus = std::make_shared<events::EventBus>();
  // Two separate sets of conditions share one bus; the failure is raised only in the first, so
  // each case picks its situation by pointer.
  conditions::Conditions failed(bus), fine(bus);
  failed.set(conditions::Condition::ClipboardBackendFailed, true);
  // Mind the field order when adding cases: capabilities start with the flag and then the mode, a
  // status with the mode and then the flag. The third capability comes out as the last status
  // field, so x11 becomes {EventDriven, true, nullopt, true}.
  const ClipboardCapabilities x11{true, ClipboardMode::EventDriven, true, std::nullopt};
  const ClipboardCapabilities headless{false, ClipboardMode::None, std::nullopt, std::nullopt};
  const ClipboardCapabilities wayland{false, ClipboardMode::None, std::nullopt, ClipboardReason::UnsupportedSession};
  FixedCaps no_caps(std::nullopt), ok(x11), no_session(headless), unsupported(wayland);
  // The order of the rules matters. A missing backend is reported as NoBackend even while the
  // failure condition is set, and that condition overrides capabilities that look fine. NoSession
  // is only the fallback when the backend can't apply and gives no reason of its own.
  const struct {
    const char* what;
    const ClipboardCapabilitySource* backend;
    const conditions::Conditions* conds;
    ClipboardStatus want;
  } cases[] = {
      {"no backend, whatever the conditions", nullptr, &failed,
       {ClipboardMode::None, false, ClipboardReason::NoBackend, std::nullopt}},
      {"no capabilities", &no_caps, &fine, {ClipboardMode::None, false, ClipboardReason::NoBackend, std::nullopt}},
      {"backend failed", &ok, &failed, {ClipboardMode::None, false, ClipboardReason::BackendError, true}},
      {"working", &ok, &fine, {ClipboardMode::EventDriven, true, std::nullopt, true}},
      {"cannot apply, no reason given", &no_session, &fine,
       {ClipboardMode::None, false, ClipboardReason::NoSession, std::nullopt}},
      {"the backend's own reason", &unsupported, &fine,
       {ClipboardMode::None, false, ClipboardReason::UnsupportedSession, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(clipboard_status(c.backend, *c.conds), c.want) << c.what;
}

TEST(TransferRecord, StateCodes) {
  const std::pair<model::InState, TransferState> in[] = {
      {model::InState::PendingAccept, TransferState::PendingAccept}, {model::InState::Receiving, TransferState::Receiving},
      {model::InState::Paused, TransferState::Paused},               {model::InState::Verifying, TransferState::Verifying},
      {model::InState::Completed, TransferState::Completed},         {model::InState::Cancelled, TransferState::Cancelled},
      {model::InState::Failed, TransferState::Failed},
  };
  for (auto [s, code] : in) EXPECT_EQ(reconcile::state_code(s), code) << model::text(s);
  // Compared as plain numbers, so renumbering the enum fails here even when the names still match.
  // The codes don't follow the course of a transfer: Hashing is 8 and Offered 9, but Queued, which
  // is listed between them, is 12.
  const std::pair<model::OutState, std::uint8_t> out[] = {
      {model::OutState::Hashing, 8},   {model::OutState::Queued, 12},        {model::OutState::Offered, 9},
      {model::OutState::PendingAccept, 1}, {model::OutState::Sending, 10},   {model::OutState::Paused, 3},
      {model::OutState::AwaitingVerify, 11}, {model::OutState::Completed, 5}, {model::OutState::Cancelled, 6},
      {model::OutState::Failed, 7},
  };
  for (auto [s, code] : out) EXPECT_EQ(static_cast<std::uint8_t>(reconcile::state_code(s)), code) << model::text(s);
}

// updated_at is negative on purpose, so that a record built from this row shows the time raised to
// 0.
model::Incoming incoming(std::uint8_t id, std::int64_t created) {
  model::Incoming r;
  r.peer_id = std::string(32, 'p');
  r.transfer_id.fill(id);
  r.file_name = "report.pdf";
  r.file_size = 100;
  r.received_offset = 40;
  r.created_at = created;
  r.updated_at = -3;
  r.expires_at = 9'000;
  return r;
}
// Here source_path supplies the reported path and acked_offset the reported offset, where an
// incoming row uses final_path and received_offset.
model::Outgoing outgoing(std::uint8_t id, std::int64_t created) {
  model::Outgoing r;
  r.peer_id = std::string(32, 'p');
  r.transfer_id.fill(id);
  r.file_name = "notes.txt";
  r.source_path = "/home/u/notes.txt";
  r.acked_offset = 7;
  r.created_at = created;
  return r;
}

TEST(TransferRecord, IncomingByKind) {
  auto r = incoming(1, 10);
  r.file_name = "bad\xFFname";
  r.state = model::InState::Paused;
  r.sender_paused = true;
  r.receiver_pause = model::PauseReason::Space;
  // The view holds the engine kind and the receive directory, against which the browser and mobile
  // kinds shorten paths.
  const reconcile::IncomingView native{EngineKind::Native, "/data/in"};
  auto info = reconcile::incoming_info_of(r, native);
  EXPECT_EQ(info.direction, ipc::Direction::Incoming);
  EXPECT_EQ(info.file_name, "bad\xEF\xBF\xBDname");
  EXPECT_EQ(info.offset, 40u);
  EXPECT_EQ(info.updated_at, 0u);
  EXPECT_EQ(info.expires_at, 9'000u);
  EXPECT_FALSE(info.path);  // not completed
  EXPECT_EQ(info.sender_paused, true);
  // The row has no separate flag for the receiver: having a pause reason is what makes it paused,
  // and resetting the reason below turns this to false.
  EXPECT_EQ(info.receiver_paused, true);
  EXPECT_EQ(info.receiver_pause_reason, ipc::ReceiverPauseReason::Space);
  EXPECT_FALSE(info.sender_pause_reason);

  r.state = model::InState::Completed;
  r.receiver_pause.reset();
  r.final_path = "/data/in/sub/f\xFF.pdf";
  // One stored path gives three results. Native reports it in full, Mobile cuts the /data/in
  // prefix and keeps sub/, and for a file outside the directory Browser falls back to the bare
  // file name, g.pdf.
  EXPECT_EQ(reconcile::incoming_info_of(r, native).path, "/data/in/sub/f\xEF\xBF\xBD.pdf");
  EXPECT_EQ(reconcile::incoming_info_of(r, native).receiver_paused, false);
  EXPECT_EQ(reconcile::incoming_info_of(r, {EngineKind::Mobile, "/data/in"}).path, "sub/f\xEF\xBF\xBD.pdf");
  r.final_path = "/elsewhere/g.pdf";
  EXPECT_EQ(reconcile::incoming_info_of(r, {EngineKind::Browser, "/data/in"}).path, "g.pdf");
}

TEST(TransferRecord, OutgoingByKind) {
  auto r = outgoing(2, 10);
  r.state = model::OutState::Sending;
  r.sender_paused = true;
  r.receiver_paused = true;
  // The default view leaves out both pause reasons although both sides are paused; the browser
  // views below do give one.
  auto native = reconcile::outgoing_info_of(r, {});
  EXPECT_EQ(native.path, "/home/u/notes.txt");
  EXPECT_EQ(native.offset, 7u);
  EXPECT_EQ(native.sender_paused, true);
  EXPECT_EQ(native.receiver_paused, true);
  EXPECT_FALSE(native.sender_pause_reason);
  EXPECT_FALSE(native.receiver_pause_reason);

  // The callback answers whether the source file can still be used. Fixed answers replace a look
  // at the disk, so no file has to exist.
  const reconcile::OutgoingView gone{EngineKind::Browser, [](const std::filesystem::path&) { return false; }};
  const reconcile::OutgoingView there{EngineKind::Browser, [](const std::filesystem::path&) { return true; }};
  EXPECT_EQ(reconcile::outgoing_info_of(r, there).sender_pause_reason, ipc::SenderPauseReason::User);
  // Both sides of this comparison have sender_paused set, so a missing source takes precedence
  // over the user's pause as the reason.
  EXPECT_EQ(reconcile::outgoing_info_of(r, gone).sender_pause_reason, ipc::SenderPauseReason::SourceUnavailable);
  r.sender_paused = false;
  EXPECT_FALSE(reconcile::outgoing_info_of(r, there).sender_pause_reason);
  // The row now says the sender isn't paused, yet the missing source makes the record say it is.
  // The pause is worked out when the record is built.
  auto missing = reconcile::outgoing_info_of(r, gone);
  EXPECT_EQ(missing.sender_paused, true);
  r.state = model::OutState::Completed;  // a finished transfer is not asked about
  EXPECT_EQ(reconcile::outgoing_info_of(r, gone).sender_paused, false);
}

TEST(TransferRecord, ListOrder) {
  // Three rows share time 10 and incoming 5 is passed before incoming 3, so input order can't
  // produce the result. Outgoing 1 has the lowest id of the three but comes last, which shows that
  // direction is compared before id.
  const auto list = reconcile::infos({incoming(9, 20), incoming(5, 10), incoming(3, 10)},
                                     {outgoing(1, 10), outgoing(0, 5)}, {}, {});
  std::vector<std::pair<std::uint64_t, std::uint8_t>> got;
  for (const auto& i : list) got.emplace_back(i.created_at, i.transfer_id.bytes[0]);
  // Same millisecond: incoming first, then by id.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{5, 0}, {10, 3}, {10, 5}, {10, 1}, {20, 9}}));
}

}  // namespace
}  // namespace weftline_core::engine
