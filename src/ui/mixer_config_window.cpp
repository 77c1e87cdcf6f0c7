/*
 * Keeps the mixer choice, the six fader assignments and the channel count, and emits a change
 * signal only when a value differs. save_clicked packs the routing into a list for the save
 * signal, and the handler set by on_save gets it unpacked into a MixerRouting.
 */
#include "ui/mixer_config_window.h"

namespace ui {

std::expected<std::unique_ptr<MixerConfigWindow>, std::string> MixerConfigWindow::create() {
  return create_handle<MixerConfigWindow>(QStringLiteral("MixerConfigWindow.qml"));
}

void MixerConfigWindow::set_mixer_index(int v) {
  if (v == mixer_index_) return;
  mixer_index_ = v;
  emit mixer_indexChanged();
}

// Faders are numbered from 1 but stored from 0.
int MixerConfigWindow::fader(int k) const { return k >= 1 && k <= 6 ? faders_[k - 1] : 0; }

void MixerConfigWindow::set_fader(int k, int player) {
  if (k < 1 || k > 6 || faders_[k - 1] == player) return;
  faders_[k - 1] = player;
  emit faderChanged();
}

void MixerConfigWindow::set_channel_count(int v) {
  if (v == channel_count_) return;
  channel_count_ = v;
  emit channel_countChanged();
}

bool MixerConfigWindow::player_taken(int player, int fader) const {
  for (int j = 1; j <= 6; ++j) {
    // Faders beyond the channel count are skipped: with four channels, a player on fader 5 does
    // not count as taken.
    if (j != fader && j <= channel_count_ && faders_[j - 1] == player) return true;
  }
  return false;
}

MixerRouting MixerConfigWindow::routing() const {
  return {faders_[0], faders_[1], faders_[2], faders_[3], faders_[4], faders_[5], channel_count_};
}

void MixerConfigWindow::on_save(std::function<void(const MixerRouting&)> f) {
  // Without this a second handler would run beside the first; an empty f just removes the old one.
  QObject::disconnect(save_connection_);
  save_connection_ = QMetaObject::Connection();
  if (!f) return;
  save_connection_ = connect(this, &MixerConfigWindow::save, this, [f = std::move(f)](const QVariantList& r) {
    MixerRouting m;
    // The order must match the list built in save_clicked.
    std::int32_t* fields[] = {&m.fader1, &m.fader2, &m.fader3,       &m.fader4,
                              &m.fader5, &m.fader6, &m.channel_count};
    for (int i = 0; i < 7 && i < r.size(); ++i) *fields[i] = r[i].toInt();
    f(m);
  });
}

void MixerConfigWindow::save_clicked() {
  MixerRouting r = routing();
  emit save({r.fader1, r.fader2, r.fader3, r.fader4, r.fader5, r.fader6, r.channel_count});
}

}  // namespace ui
