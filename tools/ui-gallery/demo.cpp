/*
 * Writes fixed sample values straight into the main window's row models and a few single fields,
 * with no player or timer behind them.
 */
#include "demo.h"

#include "ui/app_window.h"

namespace gallery {

void fill_main_demo(ui::AppWindow& w) {
  const char* models[] = {"CDJ-3000", "CDJ-3000", "XDJ-1000MK2", "CDJ-2000NXS2", "CDJ-3000", "XDJ-XZ"};
  const char* firmware[] = {"3.11", "3.20", "1.12", "1.85", "3.11", "2.04"};
  // The deck times as the 30 ms timer writes them.
  const char* times[] = {"00:01:23:456", "00:02:10:000", "00:00:15:412",
                         "00:05:59:999", "00:00:42:100", "00:03:03:300"};
  // Rows count from 0, so deck k is row k - 1: i == 2 is deck 3, i == 4 deck 5.
  for (int i = 0; i < 6; ++i) {
    w.player_models()->set_row(i, models[i]);
    w.player_firmware()->set_row(i, firmware[i]);
    w.player_times()->set_row(i, times[i]);
    w.ip_addresses()->set_row(i, QStringLiteral("169.254.10.%1").arg(11 + i));
    w.player_status()->set_row(i, i != 2);
    w.player_silent()->set_row(i, i == 4);
    // Wraps after four: rows 0 to 5 get 1, 2, 3, 4, 1, 2.
    w.player_beats()->set_row(i, 1 + i % 4);
  }
  w.mixer_models()->set_row(0, "DJM-V10");
  w.mixer_ips()->set_row(0, "169.254.10.33");
  w.mixer_status()->set_row(0, true);
  // Row 1 gets no status write, so it keeps what the window already held.
  w.mixer_models()->set_row(1, "DJM-900NXS2");
  w.mixer_ips()->set_row(1, "169.254.10.34");
  w.interface_names()->set_rows({"169.254.10.2", "192.168.1.20"});
  w.set_link_id_display(3);
  w.set_qtn_ip_text("10.0.0.5");
  w.set_multicast_enabled(true);
}

}  // namespace gallery
