#pragma once
// MixerConfigWindow: one mixer-routing window's handle. Which player each of the six faders
// carries, how many channels are in use, and the Save button's record. UI thread only.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QVariantList>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "ui/window_handle.h"

namespace ui {

// What Save hands over, in this order: fader1 .. fader6 (player, 0 = none), then channel_count.
struct MixerRouting {
  std::int32_t fader1 = 0, fader2 = 0, fader3 = 0, fader4 = 0, fader5 = 0, fader6 = 0;
  std::int32_t channel_count = 0;
  friend bool operator==(const MixerRouting&, const MixerRouting&) = default;
};

class MixerConfigWindow : public WindowHandle {
  Q_OBJECT
  QML_NAMED_ELEMENT(MixerConfigWindowHandle)
  Q_PROPERTY(int mixer_index READ mixer_index WRITE set_mixer_index NOTIFY mixer_indexChanged)
  Q_PROPERTY(int fader1 READ fader1 WRITE set_fader1 NOTIFY faderChanged)
  Q_PROPERTY(int fader2 READ fader2 WRITE set_fader2 NOTIFY faderChanged)
  Q_PROPERTY(int fader3 READ fader3 WRITE set_fader3 NOTIFY faderChanged)
  Q_PROPERTY(int fader4 READ fader4 WRITE set_fader4 NOTIFY faderChanged)
  Q_PROPERTY(int fader5 READ fader5 WRITE set_fader5 NOTIFY faderChanged)
  Q_PROPERTY(int fader6 READ fader6 WRITE set_fader6 NOTIFY faderChanged)
  Q_PROPERTY(int channel_count READ channel_count WRITE set_channel_count NOTIFY channel_countChanged)

 public:
  explicit MixerConfigWindow(QObject* parent = nullptr) : WindowHandle(parent) {}
  ~MixerConfigWindow() override { destroy_window(); }

  // Builds the window (hidden). Fails when there is no GUI application, when the embedded font
  // cannot be registered or when the window cannot be created.
  static std::expected<std::unique_ptr<MixerConfigWindow>, std::string> create();
  WeakHandle<MixerConfigWindow> as_weak() { return WeakHandle<MixerConfigWindow>(this); }

  int mixer_index() const { return mixer_index_; }
  void set_mixer_index(int v);
  int fader1() const { return faders_[0]; }
  int fader2() const { return faders_[1]; }
  int fader3() const { return faders_[2]; }
  int fader4() const { return faders_[3]; }
  int fader5() const { return faders_[4]; }
  int fader6() const { return faders_[5]; }
  void set_fader1(int v) { set_fader(1, v); }
  void set_fader2(int v) { set_fader(2, v); }
  void set_fader3(int v) { set_fader(3, v); }
  void set_fader4(int v) { set_fader(4, v); }
  void set_fader5(int v) { set_fader(5, v); }
  void set_fader6(int v) { set_fader(6, v); }
  // Fader k (1..6); other k are ignored or read as 0.
  Q_INVOKABLE int fader(int k) const;
  Q_INVOKABLE void set_fader(int k, int player);
  int channel_count() const { return channel_count_; }
  void set_channel_count(int v);

  // Whether a fader other than `fader` that is in use (1 .. channel_count) carries `player`.
  Q_INVOKABLE bool player_taken(int player, int fader) const;
  MixerRouting routing() const;

  // Installs the handler of save, replacing the one before it.
  void on_save(std::function<void(const MixerRouting&)> f);
  // The Save button: hands the current routing to the handler.
  Q_INVOKABLE void save_clicked();

 signals:
  void mixer_indexChanged();
  void faderChanged();
  void channel_countChanged();
  // The save callback; its list is the record's seven fields in order.
  void save(const QVariantList& routing);

 private:
  int mixer_index_ = 1;
  std::array<int, 6> faders_{1, 2, 3, 4, 5, 6};
  int channel_count_ = 6;
  QMetaObject::Connection save_connection_;
};

}  // namespace ui
