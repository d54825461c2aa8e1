// Hearing that the connection to the display was lost.
#pragma once

namespace view {

// Calls `lost` when the connection to the default display is lost; `lost`
// must end the process and never return. GTK's own handler for a lost X
// connection ends the process at once, without a word, so Xlib's handler is
// replaced; a display that tells of its loss by its "closed" signal is heard
// too. Call once, after GTK has opened the display.
void watch_display(void (*lost)());

}  // namespace view
