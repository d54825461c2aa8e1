// When the outer split may take the list pane's height as the sidebar's
// width: a reading of the window's layout, and a decision over successive
// readings, kept apart from the timers that take them so that both can be
// driven reading by reading.
#pragma once

#include <gtk/gtk.h>

#include <optional>

namespace view {

// What one tick reads from the window.
struct LayoutReading {
    bool mapped = false;    // the window is on screen
    int window_height = 0;  // the window's allocated height
    int pane_height = 0;    // the list pane's height; 0 while it has none
    // Every split position set so far has been laid out: no cross-set of the
    // linked splits is waiting, and the list pane is as tall as its split
    // says. A reading taken between a set and the next layout is stale.
    bool laid_out = false;
};

// Takes one reading per tick and says when to size the outer split, and to
// what: once the window is on screen and two readings in a row, both laid
// out, agree on the window's height and the list pane's. A start starved of
// CPU can show a small height from a layout in progress for several ticks;
// only a settled one is taken. After `patience` readings with a height the
// last one is taken as it is, so that a layout that never settles still
// leaves the sidebar a width.
class PaneSizing {
  public:
    explicit PaneSizing(int patience) : patience_(patience) {}

    std::optional<int> take(const LayoutReading& now);

  private:
    int patience_;
    int readings_ = 0;
    std::optional<LayoutReading> last_;
};

// Reads the window's layout now: the window, the mail page's list pane, its
// split and the sidebar split; `link_settled` when no cross-set of the linked
// splits is waiting.
LayoutReading read_layout(GtkWindow* window, GtkStack* list_pane, GtkPaned* mail_split, GtkPaned* sidebar_split,
                          bool link_settled);

}  // namespace view
