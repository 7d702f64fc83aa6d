#include <gtest/gtest.h>

#include "ipc_test_values.hpp"
#include "weftline_protocol/ipc/settings_params.hpp"

namespace ipc_settings_params_test {

using namespace weftline_protocol::ipc;
using namespace weftline_protocol::settings;
using ipc_test::entries;
using ipc_test::val;
namespace cbor = weftline_protocol::cbor;

namespace {

cbor::Value wire(const cbor::Value& v) { return *cbor::decode(cbor::encode(v), 64, 1u << 20); }
cbor::Value wire(MapEntries m) { return wire(cbor::Value::map(std::move(m))); }
MapEntries normalised(MapEntries m) { return std::move(*wire(std::move(m)).as_map()); }

template <class T>
std::string error_of(const std::expected<T, DecodeError>& r) {
  return r ? "ok" : r.error().message();
}

}  // namespace

TEST(SettingsDescriptors, TableAndRanges) {
  ASSERT_EQ(DESCRIPTORS.size(), 6u);
  const char* names[] = {"clipboard_sync", "max_clipboard_size",   "show_source_device", "deliver_latest_on_reconnect",
                         "incoming_dir",   "min_free_space_margin"};
  for (std::uint16_t id = 1; id <= 6; ++id) {
    ASSERT_NE(descriptor(id), nullptr);
    EXPECT_EQ(descriptor(id)->name, names[id - 1]);
    EXPECT_EQ(descriptor(id)->min_minor, 1);
  }
  EXPECT_EQ(descriptor(0), nullptr);
  EXPECT_EQ(descriptor(7), nullptr);

  const auto& size = descriptor(2)->kind;
  EXPECT_FALSE(size.in_range(SettingValue::Int(4'095)));
  EXPECT_TRUE(size.in_range(SettingValue::Int(4'096)));
  EXPECT_TRUE(size.in_range(SettingValue::Int(1'048'448)));
  EXPECT_FALSE(size.in_range(SettingValue::Int(1'048'449)));
  EXPECT_FALSE(size.matches(SettingValue::Bool(true)));
  EXPECT_EQ(descriptor(2)->default_value.value, 262'144u);

  const auto& dir = descriptor(5)->kind;
  EXPECT_FALSE(dir.in_range(SettingValue::Text("")));
  EXPECT_TRUE(dir.in_range(SettingValue::Text(std::string(4'096, 'd'))));
  EXPECT_FALSE(dir.in_range(SettingValue::Text(std::string(4'097, 'd'))));
  EXPECT_EQ(descriptor(5)->default_value.type, SettingDefault::Type::Computed);

  EXPECT_TRUE(descriptor(6)->kind.in_range(SettingValue::Int(0)));
  EXPECT_TRUE(descriptor(6)->kind.in_range(SettingValue::Int(std::uint64_t{1} << 50)));
  EXPECT_FALSE(descriptor(6)->kind.in_range(SettingValue::Int((std::uint64_t{1} << 50) + 1)));
  EXPECT_EQ(descriptor(6)->default_value.value, std::uint64_t{1} << 30);
  EXPECT_EQ(descriptor(4)->default_value, SettingDefault::boolean(false));
}

TEST(SettingsParams, GetParams) {
  EXPECT_EQ(wire(settings_get_params(std::nullopt)), val("{}"));
  EXPECT_EQ(wire(settings_get_params(std::vector<std::uint16_t>{})), val("{1: []}"));
  EXPECT_EQ(wire(settings_get_params(std::vector<std::uint16_t>{6, 2, 6})), val("{1: [6, 2, 6]}"));

  EXPECT_EQ(parse_settings_get_params(entries("{}")), std::nullopt);
  EXPECT_EQ(parse_settings_get_params(entries("{1: []}")), std::vector<std::uint16_t>{});
  // Order and repeats as given; other keys ignored.
  EXPECT_EQ(parse_settings_get_params(entries("{1: [6, 2, 6], 2: \"x\"}")), (std::vector<std::uint16_t>{6, 2, 6}));
  EXPECT_EQ(error_of(parse_settings_get_params(entries("{1: [70000]}"))), "field 1 is out of range");
  EXPECT_EQ(error_of(parse_settings_get_params(entries("{1: 3}"))), "field 1 has the wrong type");
  EXPECT_EQ(error_of(parse_settings_get_params(entries("{1: [1, \"2\"]}"))), "field 1 has the wrong type");
}

TEST(SettingsParams, SetParams) {
  std::vector<SettingChange> changes{{5, SettingValue::Text("/home/u/In")},
                                     {1, std::nullopt},
                                     {2, SettingValue::Int(4096)},
                                     {4, SettingValue::Bool(true)}};
  auto params = settings_set_params(changes);
  EXPECT_EQ(wire(params), val(R"({1: {1: null, 2: 4096, 4: true, 5: "/home/u/In"}})"));
  auto parsed = parse_settings_set_params(normalised(std::move(params)));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, (std::vector<SettingChange>{{1, std::nullopt},
                                                 {2, SettingValue::Int(4096)},
                                                 {4, SettingValue::Bool(true)},
                                                 {5, SettingValue::Text("/home/u/In")}}));

  // Ids this engine does not know pass here; the settings update refuses them.
  EXPECT_EQ(parse_settings_set_params(entries("{1: {9: 5}}")), (std::vector<SettingChange>{{9, SettingValue::Int(5)}}));
  struct Case {
    const char* params;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "missing field 1"},
      {"{2: {1: true}}", "missing field 1"},
      {"{1: []}", "field 1 has the wrong type"},
      {"{1: {}}", "field 1 violates its length constraint"},
      {"{1: {70000: true}}", "field 70000 is out of range"},
      {"{1: {1: [true]}}", "field 1 has the wrong type"},
      {"{1: {3: h'00'}}", "field 3 has the wrong type"},
      {"{1: {2: {}}}", "field 2 has the wrong type"},
      // The first failing entry ends the parse.
      {"{1: {2: [], 70000: 1}}", "field 2 has the wrong type"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_settings_set_params(entries(c.params))), c.error) << c.params;
}

// A repeated id would make a map with a duplicate key, which no decoder accepts: each builder
// writes the id once, with the last entry given for it.
TEST(SettingsParams, ARepeatedIdIsWrittenOnceWithItsLastEntry) {
  const auto decoded = [](const cbor::Value& v) { return cbor::decode(cbor::encode(v), 64, 1u << 20); };
  std::vector<SettingChange> changes{{2, SettingValue::Int(8192)},
                                     {1, SettingValue::Bool(true)},
                                     {2, std::nullopt},
                                     {1, SettingValue::Bool(false)},
                                     {2, SettingValue::Int(4096)}};
  auto params = decoded(cbor::Value::map(settings_set_params(changes)));
  ASSERT_TRUE(params) << weftline_protocol::error::message(params.error());
  EXPECT_EQ(*params, val("{1: {1: false, 2: 4096}}"));

  std::vector<SettingItem> items{{5, SettingValue::Text("/a"), SettingSource::Stored},
                                 {1, SettingValue::Bool(true), SettingSource::Default},
                                 {5, SettingValue::Text("/b"), SettingSource::Fixed}};
  auto map = decoded(settings_map_to_value(items));
  ASSERT_TRUE(map) << weftline_protocol::error::message(map.error());
  EXPECT_EQ(*map, val(R"({1: {1: true, 2: 0}, 5: {1: "/b", 2: 2}})"));
}

TEST(SettingsParams, ClipSendCurrentParams) {
  std::vector<PeerId> peers{PeerId{std::string(32, 'a')}, PeerId{std::string(32, 'b')}};
  EXPECT_EQ(wire(clip_send_current_params(std::nullopt)), val("{}"));
  EXPECT_EQ(wire(clip_send_current_params(std::vector<PeerId>{})), val("{1: []}"));
  auto params = clip_send_current_params(peers);
  EXPECT_EQ(wire(params), val(R"({1: ["a"*32, "b"*32]})"));
  EXPECT_EQ(clip_send_current_peers(normalised(std::move(params))), peers);

  EXPECT_EQ(clip_send_current_peers(entries("{}")), std::nullopt);
  struct Case {
    const char* params;
    const char* error;
  };
  const Case cases[] = {
      {"{1: []}", "field 1 violates its length constraint"},
      {R"({1: ["a"*31]})", "field 1 violates its length constraint"},
      {R"({1: ["a"*32, "b"*33]})", "field 1 violates its length constraint"},
      {"{1: [5]}", "field 1 has the wrong type"},
      {R"({1: "a"*32})", "field 1 has the wrong type"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(clip_send_current_peers(entries(c.params))), c.error) << c.params;
}

TEST(SettingsMap, RoundTripAndErrors) {
  std::vector<SettingItem> items{{2, SettingValue::Int(262'144), SettingSource::Default},
                                 {1, SettingValue::Bool(false), SettingSource::Stored},
                                 {5, SettingValue::Text("/in"), SettingSource::Fixed}};
  auto v = wire(settings_map_to_value(items));
  EXPECT_EQ(v, val(R"({1: {1: false, 2: 1}, 2: {1: 262144, 2: 0}, 5: {1: "/in", 2: 2}})"));
  auto back = settings_map_from_value(std::move(v), 1);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (std::vector<SettingItem>{items[1], items[0], items[2]}));  // ascending ids

  EXPECT_EQ(settings_map_from_value(val("{3: {1: true, 2: 0, 3: \"extra\"}}"), 1),
            (std::vector<SettingItem>{{3, SettingValue::Bool(true), SettingSource::Default}}));
  struct Case {
    const char* map;
    const char* error;
  };
  // Found under key 3 of some map: the outer errors name that key, the inner ones the id or the
  // inner key.
  const Case cases[] = {
      {"[]", "field 3 has the wrong type"},
      {"{70000: {1: true, 2: 0}}", "field 3 is out of range"},
      {"{4: true}", "field 4 has the wrong type"},
      {"{4: {2: 0}}", "missing field 1"},
      {"{4: {1: h'01', 2: 0}}", "field 1 has the wrong type"},
      {"{4: {1: true}}", "missing field 2"},
      {"{4: {1: true, 2: 3}}", "field 2 has an unknown enumeration value"},
      {"{4: {1: true, 2: null}}", "field 2 has the wrong type"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(settings_map_from_value(val(c.map), 3)), c.error) << c.map;
}

TEST(SettingsMap, VisibleAtAMinor) {
  std::vector<SettingItem> items{{6, SettingValue::Int(1), SettingSource::Stored},
                                 {9, SettingValue::Int(1), SettingSource::Stored},
                                 {1, SettingValue::Bool(true), SettingSource::Default}};
  EXPECT_TRUE(settings_visible_at(items, 0).empty());
  EXPECT_EQ(settings_visible_at(items, 1), (std::vector<SettingItem>{items[0], items[2]}));  // input order kept
  EXPECT_EQ(settings_visible_at(items, 5), (std::vector<SettingItem>{items[0], items[2]}));
}

}  // namespace ipc_settings_params_test
