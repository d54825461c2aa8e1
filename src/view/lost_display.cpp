// Apart from the rest of the window: Xlib's header defines macros (None,
// Status, Bool ...) that would clash with names of the model.
#include "lost_display.h"

#include <gdk/gdk.h>
#if defined(LUMETRA_WITH_X11) && defined(GDK_WINDOWING_X11)
#include <gdk/x11/gdkx.h>
#endif

namespace view {

namespace {
void (*when_lost)() = nullptr;
}  // namespace

void watch_display(void (*lost)()) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || when_lost) return;
    when_lost = lost;
    g_signal_connect(display, "closed", G_CALLBACK(+[](GdkDisplay*, gboolean is_error, gpointer) {
                         if (is_error) when_lost();
                     }),
                     nullptr);
#if defined(LUMETRA_WITH_X11) && defined(GDK_WINDOWING_X11)
    // Xlib calls it on the thread whose call found the connection broken:
    // the interface thread, as only it speaks to the display.
    if (GDK_IS_X11_DISPLAY(display))
        XSetIOErrorHandler([](Display*) -> int {
            when_lost();
            return 0;  // not reached
        });
#endif
}

}  // namespace view
