// The main window's handle, headless: creation, defaults, callback installers, weak handles.
#include "ui/app_window.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>
#include <QQuickWindow>
#include <memory>
#include <thread>
#include <vector>

#include "ui/config_window.h"
#include "ui/mixer_config_window.h"
#include "ui/palette.h"

namespace {

// Keeps one QGuiApplication alive for the whole run: googletest calls SetUp() before the first
// test and TearDown() after the last, so the tests can create windows without an application of
// their own.
class GuiEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // The platform plugin is chosen while QGuiApplication is constructed, so the variables have to
    // be set before that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    // QGuiApplication keeps references to argc and argv, so they must outlive this function.
    static int argc = 1;
    static char name[] = "ui_window_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QGuiApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QGuiApplication> app_;
};

// Registered during static initialization, before RUN_ALL_TESTS() begins. googletest takes
// ownership of the object and deletes it.
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new GuiEnvironment);

template <typename T>
T* find(ui::AppWindow& w, const char* name) {
  // Searches the window's whole object tree by objectName; gives null when the name is absent or
  // the object is not a T.
  return w.window()->findChild<T*>(QString::fromLatin1(name));
}

TEST(AppWindowHandle, CreatesTheWindowHiddenWithItsDefaults) {
  auto made = ui::AppWindow::create();
  ASSERT_TRUE(made) << made.error();
  ui::AppWindow& w = **made;
  ASSERT_NE(w.window(), nullptr);
  EXPECT_FALSE(w.window()->isVisible());
  EXPECT_EQ(w.window()->title(), "Velmaridon Ridiziv");
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
  EXPECT_EQ(w.qtn_ip_text(), "127.0.0.1");
  EXPECT_EQ(w.qtn_port_number(), 3650);
  EXPECT_EQ(w.player_firmware()->rows(), (QVariantList{"3.11", "", "", "", "", ""}));
  // Rows count from 0, so row 5 belongs to the sixth player.
  EXPECT_EQ(w.player_times()->row(5).toString(), "00:00:00:00");
  EXPECT_EQ(w.ip_addresses()->count(), 6);
  EXPECT_EQ(w.mixer_status()->rows(), (QVariantList{false, false}));
  EXPECT_EQ(w.flagged_firmware()->rows(), (QVariantList{"3.20"}));
  EXPECT_EQ(w.interface_names()->count(), 0);
  auto* card = find<QQuickItem>(w, "deck_card_3");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->property("ip").toString(), "127.0.0.1");
}

TEST(AppWindowHandle, InstallersReplaceAndHostWritesReachTheWindow) {
  auto made = ui::AppWindow::create();
  ASSERT_TRUE(made) << made.error();
  ui::AppWindow& w = **made;
  // Nothing is installed: raising a callback does nothing.
  w.open_config();
  std::vector<QString> ips;
  int first = 0;
  w.on_open_config([&] { ++first; });
  w.on_open_config([&] { first += 100; });
  w.open_config();
  // Had the second installer been added to the first instead of replacing it, the sum would be
  // 101.
  EXPECT_EQ(first, 100);
  w.on_ip_changed([&](const QString& s) { ips.push_back(s); });
  w.set_qtn_ip_text("10.0.0.5");
  // Setting the same text again is no change, so the callback runs once for the two calls.
  w.set_qtn_ip_text("10.0.0.5");
  EXPECT_EQ(ips, (std::vector<QString>{"10.0.0.5"}));
  w.on_ip_changed(nullptr);
  w.set_qtn_ip_text("10.0.0.6");
  // The null installer removed the callback, so the new address is not reported and the count
  // stays at 1.
  EXPECT_EQ(ips.size(), 1u);

  w.set_link_id_display(7);
  EXPECT_EQ(find<QQuickItem>(w, "link_id_text")->property("text").toString(), "7");
  w.player_models()->set_row(1, "CDJ-3000");
  // Model row 1 feeds deck card 2, as the cards are numbered from 1.
  EXPECT_EQ(find<QQuickItem>(w, "deck_card_2")->property("model_name").toString(), "CDJ-3000");
  auto* replacement = new ui::InPlaceListModel(QVariantList{"x"});
  w.set_player_models(replacement);
  // The window becomes the model's parent and so its owner, which is why the test does not delete
  // it.
  EXPECT_EQ(replacement->parent(), &w);
  EXPECT_EQ(find<QQuickItem>(w, "deck_card_1")->property("model_name").toString(), "x");
  // The new model has one row, so the second card must fall back to empty instead of keeping
  // "CDJ-3000".
  EXPECT_EQ(find<QQuickItem>(w, "deck_card_2")->property("model_name").toString(), "");
}

// The window opens wide enough for every deck card to show a whole "00:00:15:412" at full size.
TEST(AppWindowHandle, OpensWideEnoughForWholeDeckTimes) {
  auto made = ui::AppWindow::create();
  ASSERT_TRUE(made) << made.error();
  ui::AppWindow& w = **made;
  // Filled before the window is shown, so its opening size is judged with the long texts in place.
  for (int r = 0; r < 6; ++r) w.player_times()->set_row(r, QStringLiteral("00:00:15:412"));
  w.window()->show();
  QCoreApplication::processEvents();
  EXPECT_GE(w.window()->width(), 500);
  EXPECT_GE(w.window()->height(), 800);
  for (int k = 1; k <= 6; ++k) {
    auto* card = find<QQuickItem>(w, ("deck_card_" + std::to_string(k)).c_str());
    ASSERT_NE(card, nullptr);
    auto* text = card->findChild<QQuickItem*>(QStringLiteral("time_text"));
    ASSERT_NE(text, nullptr);
    double painted = text->property("paintedWidth").toDouble();
    // The right edge of the painted text must stay at least 2 pixels inside the card.
    EXPECT_LE(text->x() + painted, card->width() - 2) << "deck " << k;
    // Text shrunk or cut to fit would paint narrower than its implicit width.
    EXPECT_NEAR(painted, text->implicitWidth(), 0.5) << "deck " << k << " is drawn at full size";
  }
}

TEST(AppWindowHandle, WeakHandlesUpgradeOnlyOnTheirThreadAndWhileAlive) {
  auto made = ui::AppWindow::create();
  ASSERT_TRUE(made) << made.error();
  auto weak = (*made)->as_weak();
  EXPECT_EQ(weak.upgrade(), made->get());
  // Starts as a valid pointer, so the null seen after the join can only come from upgrade() on the
  // other thread.
  ui::AppWindow* elsewhere = made->get();
  std::thread([&] { elsewhere = weak.upgrade(); }).join();
  EXPECT_EQ(elsewhere, nullptr);
  made->reset();
  // This runs on the window's own thread again, so null here is due to the destroyed window.
  EXPECT_EQ(weak.upgrade(), nullptr);
}

TEST(SettingsWindows, CreateHiddenAndReportThroughTheirInstallers) {
  auto config = ui::ConfigWindow::create();
  ASSERT_TRUE(config) << config.error();
  EXPECT_FALSE((*config)->window()->isVisible());
  EXPECT_EQ((*config)->window()->title(), "Configuration");
  std::vector<int> ids;
  (*config)->on_set_link_id([&](int n) { ids.push_back(n); });
  // Raises the signal directly, testing the installer without going through the controls.
  emit(*config)->set_link_id(4);
  EXPECT_EQ(ids, (std::vector<int>{4}));
  auto weak = (*config)->as_weak();
  EXPECT_EQ(weak.upgrade(), config->get());

  auto mixer = ui::MixerConfigWindow::create();
  ASSERT_TRUE(mixer) << mixer.error();
  EXPECT_EQ((*mixer)->window()->title(), "Mixer Channel Routing");
  std::vector<ui::MixerRouting> saved;
  (*mixer)->on_save([&](const ui::MixerRouting& r) { saved.push_back(r); });
  (*mixer)->set_fader2(0);
  (*mixer)->set_channel_count(4);
  (*mixer)->save_clicked();
  ASSERT_EQ(saved.size(), 1u);
  // Field order: the six faders, then the channel count.
  EXPECT_EQ(saved[0], (ui::MixerRouting{1, 0, 3, 4, 5, 6, 4}));
}

TEST(Palette, FollowsTheSchemeWithoutAPlatformAccent) {
  // The application palette is shared by the tests of this process, so it is put back at the end.
  QPalette saved = QGuiApplication::palette();
  // Created before the colours change, so the checks below show that it follows changes and does
  // not just read the palette once.
  ui::Palette palette;
  QPalette dark = saved;
  dark.setColor(QPalette::Window, QColor("#202020"));
  dark.setColor(QPalette::Highlight, QColor("#FF0000"));
  QGuiApplication::setPalette(dark);
  // Lets pending change events reach the palette object before it is checked.
  QCoreApplication::processEvents();
  EXPECT_TRUE(palette.dark_scheme());
  EXPECT_EQ(palette.accent_text(), QColor("#000000"));
  // The offscreen platform has no accent colour of its own: Highlight is not taken from it.
  EXPECT_EQ(palette.accent(), QColor("#0078D4"));
  QPalette light = saved;
  light.setColor(QPalette::Window, QColor("#F0F0F0"));
  QGuiApplication::setPalette(light);
  QCoreApplication::processEvents();
  EXPECT_FALSE(palette.dark_scheme());
  EXPECT_EQ(palette.accent_text(), QColor("#FFFFFF"));
  QGuiApplication::setPalette(saved);
  EXPECT_TRUE(ui::Palette::platform_has_accent("xcb"));
  EXPECT_FALSE(ui::Palette::platform_has_accent("offscreen"));
  EXPECT_FALSE(ui::Palette::platform_has_accent("minimal"));
}

// Asks whether a fader in use, other than the given one, already carries the player. With the
// defaults fader n carries player n: for count 6, player 3 and fader 1, fader 3 holds the player,
// so the answer is true; with count 2, fader 3 drops out and it is false.
TEST(SettingsWindows, PlayerTaken) {
  ui::MixerConfigWindow w;
  struct Case {
    int count, player, fader;
    bool taken;
  };
  const Case cases[] = {
      {6, 3, 1, true},   // fader 3 carries player 3
      {6, 1, 1, false},  // only fader 1 itself carries player 1
      {2, 3, 1, false},  // fader 3 is not in use
      {6, 1, 7, true},   // a fader outside 1..6 excludes nothing
      {6, 0, 1, false},  // nobody carries "none"
  };
  for (const Case& c : cases) {
    // One window serves all cases, so each sets its own count first.
    w.set_channel_count(c.count);
    EXPECT_EQ(w.player_taken(c.player, c.fader), c.taken) << c.count << " " << c.player << " " << c.fader;
  }
}

}  // namespace
