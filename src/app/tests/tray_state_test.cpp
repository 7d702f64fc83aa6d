#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "quillmar_desktop/tray/state.hpp"
#include "tray_fixture.hpp"
#include "weftline_log/log.hpp"

namespace {

namespace qd = quillmar_desktop;
namespace tray = qd::tray;
namespace model = qd::engine_bridge::model;
namespace ipc = weftline_protocol::ipc;
using tray::IconState;
using tray::Tint;

// Records what the tray asks of the indicator; what it shows is the last of each.
class CountingHost final : public tray::TrayHost {
 public:
  struct Counts {
    int icons = 0, menus = 0, tooltips = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  };
  struct Shown {
    IconState icon = IconState::Idle;
    Tint tint = Tint::White;
    std::vector<std::uint8_t> rgba;
    tray::ShellMenu menu;
    std::string tooltip;
  };

  explicit CountingHost(bool succeeds = true) : succeeds_(succeeds) {}

  bool create(IconState state, Tint tint, const std::vector<std::uint8_t>& rgba, const std::string& tooltip,
              const tray::ShellMenu& menu, std::function<void(std::string_view)>) override {
    std::lock_guard lock(mutex_);
    ++creates;
    shown_ = {state, tint, rgba, menu, tooltip};
    return succeeds_;
  }
  Tint tint() const override { return tint_.load(); }
  void set_icon(IconState state, Tint tint, std::vector<std::uint8_t> rgba) override {
    std::lock_guard lock(mutex_);
    ++counts_.icons;
    shown_.icon = state;
    shown_.tint = tint;
    shown_.rgba = std::move(rgba);
  }
  void set_menu(tray::ShellMenu menu) override {
    std::lock_guard lock(mutex_);
    ++counts_.menus;
    shown_.menu = std::move(menu);
  }
  void set_tooltip(std::string text) override {
    std::lock_guard lock(mutex_);
    ++counts_.tooltips;
    shown_.tooltip = std::move(text);
  }

  // The calls since the last look.
  Counts take() {
    std::lock_guard lock(mutex_);
    return std::exchange(counts_, {});
  }
  Shown shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  void set_tint(Tint t) { tint_.store(t); }

  int creates = 0;

 private:
  const bool succeeds_;
  std::atomic<Tint> tint_{Tint::White};
  std::mutex mutex_;
  Counts counts_;
  Shown shown_;
};

using Counts = CountingHost::Counts;

using tray_fixture::peer;
using tray_fixture::running;

// What the indicator should show for a snapshot and send view.
void expect_shows(CountingHost& host, const model::EngineSnapshot& s, const qd::send_flow::SendTrayView& view = {}) {
  const auto attention = tray::attention_items(s);
  const auto shown = host.shown();
  EXPECT_EQ(shown.menu, tray::build_menu(tray::menu_entries(s, attention, view)).value());
  EXPECT_EQ(shown.tooltip, tray::tooltip(s));
  EXPECT_EQ(shown.icon, tray::icon_state(s, attention));
  EXPECT_EQ(shown.rgba, tray::render_icon(shown.icon));
}

struct Installed {
  std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>();
  std::shared_ptr<tray::Tray> tray = std::make_shared<tray::Tray>(host);
  Installed() {
    EXPECT_TRUE(tray->install({}));
    host->take();
  }
};

TEST(TrayState, InstallCreatesTheIndicatorFromTheStartingStateAndShowsIt) {
  auto host = std::make_shared<CountingHost>();
  tray::Tray t(host);
  EXPECT_FALSE(t.available());
  ASSERT_TRUE(t.install({}));
  EXPECT_TRUE(t.available());
  EXPECT_EQ(host->creates, 1);
  // The image, tooltip and menu of the engine starting; the first rebuild sets them again.
  EXPECT_EQ(host->take(), (Counts{1, 1, 1}));
  expect_shows(*host, model::EngineSnapshot{});
  EXPECT_EQ(host->shown().tooltip, "quillmar · Starting…");
}

TEST(TrayState, WithoutAnIndicatorTheStateOnlyCollects) {
  for (bool have_host : {false, true}) {
    SCOPED_TRACE(have_host);
    auto host = have_host ? std::make_shared<CountingHost>(false) : nullptr;
    tray::Tray t(host);
    weftline_log::CaptureSink logs;
    EXPECT_FALSE(t.install({}));
    // An indicator that could not be created has said why; without one the tray says it.
    const auto warnings = logs.find("the tray icon could not be created");
    ASSERT_EQ(warnings.size(), have_host ? 0u : 1u);
    if (!have_host) {
      EXPECT_EQ(warnings[0].target, "quillmar_desktop::tray");
    }
    EXPECT_FALSE(t.available());

    const auto s = running({peer('a', "A", ipc::LinkState::Direct)});
    t.set_snapshot(s);
    t.set_send_view({std::string(32, 'a'), {}, {}});
    t.force_rebuild();
    t.rebuild_menu();
    EXPECT_EQ(t.with_snapshot([](const model::EngineSnapshot* kept) { return *kept; }), s);
    if (host) {
      EXPECT_EQ(host->take(), Counts{});
    }
  }
}

TEST(TrayState, SetsOnlyWhatChanged) {
  Installed f;
  auto s = running({peer('a', "A", ipc::LinkState::Direct)});
  f.tray->set_snapshot(s);
  EXPECT_EQ(f.host->take(), (Counts{1, 1, 1}));
  expect_shows(*f.host, s);

  // Nothing the tray shows: no call at all.
  auto same = s;
  same.revision = 7;
  same.engine_version = "9.9";
  f.tray->set_snapshot(same);
  f.tray->rebuild_menu();
  f.tray->set_send_view({});
  EXPECT_EQ(f.host->take(), Counts{});

  // The default peer: the menu changes, the icon does not.
  const qd::send_flow::SendTrayView view{std::string(32, 'a'), {}, {}};
  f.tray->set_send_view(view);
  EXPECT_EQ(f.host->take(), (Counts{0, 1, 1}));
  expect_shows(*f.host, s, view);

  // The panel's colours: the icon is painted anew, the menu stays.
  f.host->set_tint(Tint::Black);
  f.tray->rebuild_menu();
  EXPECT_EQ(f.host->take(), (Counts{1, 0, 1}));
  EXPECT_EQ(f.host->shown().tint, Tint::Black);

  // A transfer: icon, menu (status) and tooltip.
  s.active_transfers = 1;
  f.tray->set_snapshot(s);
  EXPECT_EQ(f.host->take(), (Counts{1, 1, 1}));
  expect_shows(*f.host, s, view);

  // A forced rebuild sets everything again, even unchanged.
  f.tray->force_rebuild();
  EXPECT_EQ(f.host->take(), (Counts{1, 1, 1}));
  expect_shows(*f.host, s, view);
}

TEST(TrayState, AMenuThatCannotBeBuiltWarnsOnceAndIsRemembered) {
  Installed f;
  weftline_log::CaptureSink logs;
  const auto bad = running({peer('a', "bad \xff name", ipc::LinkState::Direct)});
  f.tray->set_snapshot(bad);
  // Icon and tooltip follow; the old menu stays.
  EXPECT_EQ(f.host->take(), (Counts{1, 0, 1}));
  EXPECT_EQ(f.host->shown().tooltip, "quillmar · 1 device online");
  EXPECT_EQ(f.host->shown().menu, tray::build_menu(tray::menu_entries(model::EngineSnapshot{}, {}, {})).value());
  auto warnings = logs.find("the tray menu could not be built");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "quillmar_desktop::tray");

  f.tray->set_snapshot(bad);
  EXPECT_EQ(f.host->take(), Counts{});
  EXPECT_EQ(logs.find("the tray menu could not be built").size(), 1u);

  f.tray->force_rebuild();
  EXPECT_EQ(f.host->take(), (Counts{1, 0, 1}));
  EXPECT_EQ(logs.find("the tray menu could not be built").size(), 2u);

  const auto good = running({peer('a', "good name", ipc::LinkState::Direct)});
  f.tray->set_snapshot(good);
  EXPECT_EQ(f.host->take(), (Counts{0, 1, 1}));
  expect_shows(*f.host, good);
}

TEST(TrayState, RacingRebuildsAllFinishAndTheLastModelWins) {
  Installed f;
  constexpr int kWorkers = 4;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Menus and tooltips differ from round to round; the icon stays (drawing it is slow
        // in debug builds).
        auto s = running({peer('a', "A" + std::to_string(i), i % 2 ? ipc::LinkState::Direct : ipc::LinkState::Offline),
                          peer('b', "B" + std::to_string(w), ipc::LinkState::Relay)});
        f.tray->set_snapshot(s);
        // One worker changes the view; its last one names 'a'.
        if (w == 0 && i % 10 == 0) f.tray->set_send_view({std::string(32, i % 20 ? 'a' : 'b'), {}, {}});
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      f.tray->force_rebuild();
      f.tray->rebuild_menu();
    }
  });
  for (auto& t : threads) t.join();

  // The indicator shows the model of what the tray holds now.
  const auto kept = f.tray->with_snapshot([](const model::EngineSnapshot* s) { return *s; });
  expect_shows(*f.host, kept, {std::string(32, 'a'), {}, {}});
}

}  // namespace
