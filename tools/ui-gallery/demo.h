#pragma once
// Sample content for the windows: six players and two mixers in assorted states.

namespace ui {
class AppWindow;
}

namespace gallery {

// Deck k (1..6): connected except deck 3, deck 5 silent, deck 2 on the flagged firmware "3.20",
// beats 1 to 4 in turn; mixer 1 connected, mixer 2 not.
void fill_main_demo(ui::AppWindow& w);

}  // namespace gallery
