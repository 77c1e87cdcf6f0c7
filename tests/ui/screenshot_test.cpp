// The whole main window on a real X display (Xvfb): six players and two mixers filled in, checked
// by sampled colours of the grabbed window and by the texts of the QML object tree.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>
#include <memory>

#include "demo.h"
#include "qtn/links_socket.h"
#include "ui/app_window.h"
#include "ui/config_window.h"

namespace {

class Screenshot : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "ui_screenshot_test";
    static char* argv[] = {name, nullptr};
    app_ = new QGuiApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  QQuickItem* item(const char* name) { return window_->window()->findChild<QQuickItem*>(name); }
  QQuickItem* in(const char* card, const char* name) {
    QQuickItem* c = item(card);
    return c ? c->findChild<QQuickItem*>(name) : nullptr;
  }
  // The colour at (x, y) of `owner`'s own coordinates in the grabbed window.
  QColor at(const QImage& image, QQuickItem* owner, qreal x, qreal y) {
    QPointF p = owner->mapToScene({x, y});
    qreal dpr = image.devicePixelRatio();
    return image.pixelColor(int(p.x() * dpr), int(p.y() * dpr));
  }

  static inline QGuiApplication* app_ = nullptr;
  std::unique_ptr<ui::AppWindow> window_;
};

TEST_F(Screenshot, TheFilledWindow) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  auto made = ui::AppWindow::create();
  ASSERT_TRUE(made) << made.error();
  window_ = std::move(*made);
  gallery::fill_main_demo(*window_);
  QQuickWindow* w = window_->window();
  w->resize(500, 800);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  QTest::qWait(300);
  QImage image = w->grabWindow();
  ASSERT_FALSE(image.isNull());

  struct Sample {
    const char* owner;
    qreal x, y;
    QColor colour;
  };
  const Sample samples[] = {
      {"deck_card_1", 35, 13, QColor("#96FF00")},   // connected
      {"deck_card_3", 35, 13, QColor("#008CFF")},   // not connected
      {"deck_card_5", 35, 13, QColor("#F5BE41")},   // connected and silent
      {"deck_card_1", 150, 5, QColor("#1E1E1E")},   // card ground
      {"deck_card_1", 0, 100, QColor("#141414")},   // card border
      {"mixer_card_1", 150, 5, QColor("#1E1E1E")},  // mixer card ground
      {"ridiziv_toggle", 5, 5, QColor("#320000")},  // the switch is off
      {"multicast_toggle", 4, 20, QColor("#3D2F10")}, {"qtn_ip_frame", 2, 2, QColor("#313131")},
  };
  for (const Sample& s : samples) {
    QQuickItem* owner = item(s.owner);
    ASSERT_NE(owner, nullptr) << s.owner;
    EXPECT_EQ(at(image, owner, s.x, s.y).name(), s.colour.name()) << s.owner << " at " << s.x << "," << s.y;
  }
  // Beat boxes: deck k shows beat 1 + (k - 1) % 4; deck 3, with no device, none.
  for (int k = 1; k <= 4; ++k) {
    QQuickItem* grid = in(QString("deck_card_%1").arg(k).toLatin1(), "beat_grid");
    ASSERT_NE(grid, nullptr);
    qreal box = grid->property("box_width").toReal();
    for (int b = 1; b <= 4; ++b) {
      QColor c = at(image, grid, (b - 1) * (box + 5) + box / 2, 5);
      const bool lit = b == k && k != 3;
      EXPECT_EQ(c.name(), QColor(lit ? "#FF465D" : "#969696").name()) << "deck " << k << " box " << b;
    }
  }
  // Deck 2 is on the flagged firmware: its firmware line has red pixels, deck 1's has none.
  auto has_red = [&](const char* card) {
    QQuickItem* fw = in(card, "firmware_text");
    for (int x = 0; x < fw->width(); ++x)
      for (int y = 0; y < fw->height(); ++y) {
        QColor c = at(image, fw, x, y);
        if (c.red() > 200 && c.green() < 90 && c.blue() < 90) return true;
      }
    return false;
  };
  EXPECT_TRUE(has_red("deck_card_2"));
  EXPECT_FALSE(has_red("deck_card_1"));

  // Texts from the object tree.
  EXPECT_EQ(in("deck_card_2", "firmware_text")->property("text").toString(), "3.20");
  EXPECT_EQ(in("deck_card_3", "model_text")->property("text").toString(), "XDJ-1000MK2");
  EXPECT_EQ(in("deck_card_6", "ip_text")->property("text").toString(), "169.254.10.16");
  EXPECT_EQ(in("deck_card_1", "time_text")->property("text").toString(), "00:01:23:456");
  EXPECT_EQ(in("mixer_card_1", "model_text")->property("text").toString(), "DJM-V10");
  EXPECT_EQ(in("mixer_card_2", "ip_text")->property("text").toString(), "169.254.10.34");
  EXPECT_EQ(item("link_id_text")->property("text").toString(), "3");
  EXPECT_EQ(item("qtn_ip_input")->property("text").toString(), "10.0.0.5");
  EXPECT_EQ(in("interface_dropdown", "value_text")->property("text").toString(), "169.254.10.2");
  EXPECT_EQ(item("interface_label")->property("text").toString(), "Pro DJ Link Network Interface");
  window_.reset();
}

// A 1366 x 768 screen, a common laptop's: the window opens within the screen and can be 768 px
// tall with every card on it, deck 6 down to its lower border.
TEST_F(Screenshot, TheWindowFitsA768PixelScreen) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  if (screen.height() != 768) GTEST_SKIP() << "needs a screen 768 px tall, not " << screen.height();
  auto made = ui::AppWindow::create();
  ASSERT_TRUE(made) << made.error();
  window_ = std::move(*made);
  gallery::fill_main_demo(*window_);
  QQuickWindow* w = window_->window();
  EXPECT_LE(w->height(), 768) << "opens within the screen";
  EXPECT_LT(w->minimumHeight(), 768);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  w->resize(w->width(), 768);
  QTRY_COMPARE(w->height(), 768);
  QTRY_COMPARE(w->contentItem()->height(), 768.0);
  QTest::qWait(300);
  QImage image = w->grabWindow();
  ASSERT_FALSE(image.isNull());
  ASSERT_EQ(image.height() / image.devicePixelRatio(), 768);

  for (const char* name : {"deck_card_5", "deck_card_6"}) {
    QQuickItem* card = item(name);
    ASSERT_NE(card, nullptr);
    const qreal bottom = card->mapToScene({0, card->height()}).y();
    EXPECT_LE(bottom, 768 - 8 + 0.01) << name;
    // Its lower border and its status light are drawn.
    EXPECT_EQ(at(image, card, card->width() / 2, card->height() - 1).name(), QColor("#141414").name())
        << name;
  }
  EXPECT_EQ(at(image, item("deck_card_5"), 35, 13).name(), QColor("#F5BE41").name());
  EXPECT_EQ(at(image, item("deck_card_6"), 35, 13).name(), QColor("#96FF00").name());
  window_.reset();
}

// The notice that the QTN does not answer, as the shell words it ("The QTN address {} cannot be
// reached: {}"), at the default window size: a line or two of a user's words under the switch,
// no adapter names and no capability names.
TEST_F(Screenshot, TheQtnNoticeIsShort) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  auto made = ui::AppWindow::create();
  ASSERT_TRUE(made) << made.error();
  window_ = std::move(*made);
  gallery::fill_main_demo(*window_);
  for (std::size_t links : {0u, 1u, 2u}) {
    SCOPED_TRACE(links);
    const std::string notice =
        "The QTN address 169.254.10.99 cannot be reached: " + qtn::unreached_words(links);
    EXPECT_EQ(notice.find("CAP_"), std::string::npos);
    EXPECT_EQ(notice.find("subnet"), std::string::npos);
    window_->set_status_warning(QString::fromStdString(notice));
    QQuickWindow* w = window_->window();
    w->resize(500, 800);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    QTest::qWait(200);
    QQuickItem* line = item("status_line");
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->property("text").toString().contains("cannot be reached"));
    EXPECT_LE(line->property("lineCount").toInt(), 2) << notice << " at " << line->width() << " px";
    // Drawn: the warning's orange is in the line.
    QImage image = w->grabWindow();
    bool orange = false;
    for (int x = 0; x < line->width() && !orange; ++x)
      for (int y = 0; y < line->height() && !orange; ++y) {
        const QColor c = at(image, line, x, y);
        orange = c.red() > 200 && c.green() > 120 && c.green() < 180 && c.blue() < 60;
      }
    EXPECT_TRUE(orange);
  }
  window_.reset();
}

// The configuration window at its own size: each label keeps a gap to its control, so
// "Enable Deck Shift" does not run into the switch's "Disabled".
TEST_F(Screenshot, TheConfigurationWindowKeepsLabelsApartFromTheirControls) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  auto made = ui::ConfigWindow::create();
  ASSERT_TRUE(made) << made.error();
  std::unique_ptr<ui::ConfigWindow> config = std::move(*made);
  config->set_version_text("1.6.6");
  QQuickWindow* w = config->window();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  QTest::qWait(300);
  QImage image = w->grabWindow();
  ASSERT_FALSE(image.isNull());
  const auto find = [&](const char* name) { return w->findChild<QQuickItem*>(name); };
  const auto colour = [&](QQuickItem* owner, qreal x, qreal y) {
    const QPointF p = owner->mapToScene({x, y});
    const qreal dpr = image.devicePixelRatio();
    return image.pixelColor(int(p.x() * dpr), int(p.y() * dpr));
  };
  const std::pair<const char*, const char*> rows[] = {{"deck_shift_label", "deck_shift_switch"},
                                                      {"update_label", "update_button"}};
  for (const auto& [label_name, control_name] : rows) {
    SCOPED_TRACE(label_name);
    QQuickItem* label = find(label_name);
    QQuickItem* control = find(control_name);
    ASSERT_NE(label, nullptr);
    ASSERT_NE(control, nullptr);
    const qreal text_end = label->mapToScene({label->property("contentWidth").toReal(), 0}).x();
    const qreal control_start = control->mapToScene({0, 0}).x();
    EXPECT_GE(control_start - text_end, 8)
        << "the label's text ends at " << text_end << ", its control starts at " << control_start;
    // The window's ground between them, halfway down the row.
    const qreal gap_x = (text_end + control_start) / 2 - label->mapToScene({0, 0}).x();
    EXPECT_EQ(colour(label, gap_x, label->height() / 2).name(), QColor("#1E1E1E").name());
  }
  QQuickItem* shift = find("deck_shift_switch");
  EXPECT_EQ(find("deck_shift_label")->property("text").toString(), "Enable Deck Shift");
  EXPECT_EQ(shift->property("text").toString(), "Disabled");
  // The switch's frame is drawn in its off colours.
  EXPECT_EQ(colour(shift, 1, shift->height() / 2).name(), QColor("#C80000").name());
  EXPECT_EQ(colour(shift, 3, 3).name(), QColor("#320000").name());
}

}  // namespace
