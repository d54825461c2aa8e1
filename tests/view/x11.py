"""The program's top-level X window, seen from the X server: without a
window manager, the largest viewable child of the root window."""

import ctypes
import ctypes.util

from a11y import Failure


class X11:
    """Just enough of Xlib to find, watch and resize the program's top-level window."""

    class WindowAttributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                    ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                    ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    class SizeHints(ctypes.Structure):
        _fields_ = [("flags", ctypes.c_long), ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                    ("height", ctypes.c_int), ("min_width", ctypes.c_int), ("min_height", ctypes.c_int),
                    ("max_width", ctypes.c_int), ("max_height", ctypes.c_int), ("width_inc", ctypes.c_int),
                    ("height_inc", ctypes.c_int), ("min_aspect_x", ctypes.c_int), ("min_aspect_y", ctypes.c_int),
                    ("max_aspect_x", ctypes.c_int), ("max_aspect_y", ctypes.c_int), ("base_width", ctypes.c_int),
                    ("base_height", ctypes.c_int), ("win_gravity", ctypes.c_int)]

    ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    IS_VIEWABLE = 2
    P_MIN_SIZE = 1 << 4
    XA_STRING = 31
    PROP_MODE_REPLACE = 0

    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                   ctypes.POINTER(ctypes.c_uint)]
        lib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(self.WindowAttributes)]
        lib.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]
        lib.XGetWMNormalHints.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(self.SizeHints),
                                          ctypes.POINTER(ctypes.c_long)]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                        ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                           ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                           ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                           ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                           ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # A window may go between two requests (a popup, a window being
        # hidden): its error is a None answer here, never the end of the test.
        self.on_error = self.ERROR_HANDLER(lambda display, event: 0)
        lib.XSetErrorHandler(self.on_error)
        self.lib = lib
        self.display = lib.XOpenDisplay(None)
        if not self.display:
            raise Failure("cannot open the X display")

    def close(self):
        self.lib.XCloseDisplay(self.display)

    def attributes(self, window):
        attrs = self.WindowAttributes()
        if not self.lib.XGetWindowAttributes(self.display, window, ctypes.byref(attrs)):
            return None
        return attrs

    def largest_viewable_child(self):
        """The program's top-level window: without a window manager, the
        largest viewable child of the root window."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.lib.XQueryTree(self.display, self.lib.XDefaultRootWindow(self.display), ctypes.byref(root),
                                   ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count)):
            return None
        best, best_area = None, 0
        for i in range(count.value):
            attrs = self.attributes(children[i])
            if attrs and attrs.map_state == self.IS_VIEWABLE and attrs.width * attrs.height > best_area:
                best, best_area = children[i], attrs.width * attrs.height
        if children:
            self.lib.XFree(children)
        return best

    def viewable_pids(self):
        """The processes whose top-level windows are on the screen, as their
        _NET_WM_PID properties tell (GTK sets one on each)."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.lib.XQueryTree(self.display, self.lib.XDefaultRootWindow(self.display), ctypes.byref(root),
                                   ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count)):
            return set()
        wm_pid = self.lib.XInternAtom(self.display, b"_NET_WM_PID", 0)
        cardinal = 6  # XA_CARDINAL
        pids = set()
        for i in range(count.value):
            attrs = self.attributes(children[i])
            if not attrs or attrs.map_state != self.IS_VIEWABLE:
                continue
            kind, size, items, left = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
            data = ctypes.POINTER(ctypes.c_ubyte)()
            if self.lib.XGetWindowProperty(self.display, children[i], wm_pid, 0, 1, 0, cardinal, ctypes.byref(kind),
                                           ctypes.byref(size), ctypes.byref(items), ctypes.byref(left),
                                           ctypes.byref(data)) == 0 and data:
                if items.value == 1 and size.value == 32:
                    pids.add(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0])
                self.lib.XFree(data)
        if children:
            self.lib.XFree(children)
        return pids

    def min_size(self, window):
        """The least (width, height) the program gives its window (its size
        hints), or None while it gives none."""
        hints, supplied = self.SizeHints(), ctypes.c_long()
        if not self.lib.XGetWMNormalHints(self.display, window, ctypes.byref(hints), ctypes.byref(supplied)):
            return None
        return (hints.min_width, hints.min_height) if hints.flags & self.P_MIN_SIZE else None

    def min_height(self, window):
        """The least height the program gives its window, or None."""
        least = self.min_size(window)
        return least[1] if least else None

    def set_resources(self, text):
        """Replaces the X resources of the display (what xrdb loads), which a
        program reads as it opens the display: GTK takes its font resolution
        from Xft.dpi there when no settings daemon runs."""
        data = text.encode()
        self.lib.XChangeProperty(self.display, self.lib.XDefaultRootWindow(self.display),
                                 self.lib.XInternAtom(self.display, b"RESOURCE_MANAGER", 0), self.XA_STRING, 8,
                                 self.PROP_MODE_REPLACE, data, len(data))
        self.lib.XSync(self.display, 0)

    def resize(self, window, width, height):
        self.lib.XResizeWindow(self.display, window, width, height)
        self.lib.XSync(self.display, 0)
