// Encoding and decoding of the control channel's busiest shapes: a page of 200 peers as the
// answer to peer.list, and one transfer progress event. The baseline is a bare CBOR
// encode/decode of the same page, measured in the same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <vector>

#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/ipc/event.hpp"
#include "weftline_protocol/ipc/ipc_message.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"

namespace ipc = weftline_protocol::ipc;
namespace cbor = weftline_protocol::cbor;

namespace {

constexpr ipc::IpcMinor kMinor = 5;

std::vector<ipc::PeerInfo> peers(std::size_t n) {
  std::vector<ipc::PeerInfo> out;
  for (std::size_t i = 0; i < n; ++i) {
    ipc::PeerInfo p;
    p.peer_id.text = fmt::format("{:0>32}", i);
    p.name = fmt::format("Laptop {}", i);
    p.fingerprint = fmt::format("{:0>32x}", i * 7919);
    p.paired_at = 1'760'000'000'000 + i;
    p.last_seen_at = 1'765'000'000'000 + i;
    p.link = ipc::LinkState::Direct;
    p.policy = {ipc::AcceptMode::Ask, ipc::kNoLimit, ipc::ByteLimit(1u << 30), 16, true, true};
    p.display_name = p.name;
    p.platform = ipc::Platform::Linux;
    out.push_back(std::move(p));
  }
  return out;
}

ipc::IpcMessage peer_page(const std::vector<ipc::PeerInfo>& list) {
  std::vector<cbor::Value> items;
  items.reserve(list.size());
  for (const auto& p : list) items.push_back(p.to_value_at(kMinor));
  return ipc::IpcMessage{ipc::IpcMessage::Response{42, cbor::Value::array(std::move(items))}};
}

ipc::IpcEvent progress() {
  ipc::events::TransferProgress e;
  e.transfer_id.bytes.fill(0xab);
  e.peer_id.text = std::string(32, 'p');
  e.direction = ipc::Direction::Outgoing;
  e.transferred = e.durable = 123'456'789;
  e.rate = 2'000'000;
  return ipc::IpcEvent{e};
}

void PeerListEncode(benchmark::State& state) {
  const auto list = peers(200);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = peer_page(list).frame();
    bytes = frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(PeerListEncode);

void PeerListBuildOnly(benchmark::State& state) {
  const auto list = peers(200);
  for (auto _ : state) {
    auto m = peer_page(list);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(PeerListBuildOnly);

void PeerListFrameOnly(benchmark::State& state) {
  const auto m = peer_page(peers(200));
  for (auto _ : state) {
    auto frame = m.frame();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(PeerListFrameOnly);

void PeerListDecode(benchmark::State& state) {
  const auto body = peer_page(peers(200)).encode();
  for (auto _ : state) {
    auto message = ipc::IpcMessage::decode(body.bytes());
    auto& result = std::get<ipc::IpcMessage::Response>(message->body).result;
    std::vector<ipc::PeerInfo> out;
    for (auto& item : *result->as_array()) out.push_back(*ipc::PeerInfo::from_value(std::move(item), 2));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(PeerListDecode);

// Baseline: the same page as a plain value, without records or message.
void PeerListBareCbor(benchmark::State& state) {
  const auto body = peer_page(peers(200)).encode();
  for (auto _ : state) {
    auto value = cbor::decode(body.bytes(), ipc::kMaxDepth, ipc::kMaxEntries);
    auto again = cbor::encode(*value);
    benchmark::DoNotOptimize(again);
  }
}
BENCHMARK(PeerListBareCbor);

void ProgressEncode(benchmark::State& state) {
  const auto event = progress();
  for (auto _ : state) {
    auto [kind, payload] = event.to_event_at(kMinor);
    auto frame = ipc::IpcMessage{ipc::IpcMessage::Event{kind, std::move(payload)}}.frame();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(ProgressEncode);

void ProgressDecode(benchmark::State& state) {
  auto [kind, payload] = progress().to_event_at(kMinor);
  const auto body = ipc::IpcMessage{ipc::IpcMessage::Event{kind, std::move(payload)}}.encode();
  for (auto _ : state) {
    auto message = ipc::IpcMessage::decode(body.bytes());
    auto& ev = std::get<ipc::IpcMessage::Event>(message->body);
    auto decoded = ipc::IpcEvent::from_event(ev.kind, std::move(ev.payload));
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(ProgressDecode);

}  // namespace

BENCHMARK_MAIN();
