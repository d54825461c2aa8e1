#!/usr/bin/python3
"""An opened message's actions stay whole on screen, with large text too.

Starts the real program on a configuration directory that opens the Mail page
with a request listed (lumetra_fill_config --request: a subject long enough to
fill the title's three lines, several fields, one of them long enough to wrap,
and a Reply-To, so that Reply, Accept, Block and Delete all show). It runs the
program twice: with the text at its usual size, and with the text scaled by
1.25 as GNOME's Large Text scales it (its settings daemon gives GTK a font
resolution of 96 * 1.25 dots per inch; under Xvfb no daemon runs, and GTK
4.8 on X11 takes the resolution from the display's Xft.dpi resource, which
the test sets before the program starts; a settings.ini under
XDG_CONFIG_HOME is not read for it). Each run
opens the request and, at the window's first size and then at its least size
(the least its size hints allow), once the layout has settled, finds each of
Reply, Accept, Block and Delete whole on screen: inside the window, and the
button itself answering a hit test at its centre and just inside each corner
(a button pushed under the bottom bar answers there with the bar). The large
text run must draw the title's three lines at least 1.15 times as tall as the
first run did, or it proves nothing.

CTest runs it as view_actions_in_view. By hand, on a display and session bus
of its own and with Debian's /usr/bin/python3 (which owns python3-pyatspi):

    tests/view/on_display /usr/bin/python3 tests/view/actions_in_view.py \\
        --program BUILD/src/view/lumetra --fill BUILD/tests/view/lumetra_fill_config

With LUMETRA_SCREENSHOTS=DIR it writes the window as each check saw it into
DIR (actions-<text>-<size>.png).
"""

import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y  # noqa: E402
from a11y import Failure, name_of, role_of, walk, wait_until  # noqa: E402
from x11 import X11  # noqa: E402

ACTIONS = ("Reply", "Accept", "Block", "Delete")
SUBJECT_START = "Quarterly figures"
MESSAGES = 3

# GNOME's Large Text: the text scaled by 1.25, as dots per inch.
LARGE_TEXT_DPI = 96 * 1.25
LEAST_GROWTH = 1.15

START_LIMIT = 90.0
SETTLE_LIMIT = 60.0
STABLE_READINGS = 6


class Run:
    def __init__(self, program, x11, label, shots):
        self.p = program
        self.x11 = x11
        self.label = label
        self.shots = shots

    def step(self, title):
        print(f"actions_in_view ({self.label}): {title}", flush=True)

    def buttons(self):
        """The four action buttons of the detail pane, by name."""
        found = {}
        for node in walk(self.p.main_window()):
            if role_of(node) == "push button" and name_of(node) in ACTIONS:
                found.setdefault(name_of(node), node)
        return found

    def layout(self):
        """What the check reads: the window's size and each action's extents."""
        self.p.check_running()
        buttons = self.buttons()
        if len(buttons) != len(ACTIONS):
            return None
        return (a11y.extents(self.p.main_window())[2:],
                tuple(a11y.extents(buttons[name]) for name in ACTIONS))

    def settled_layout(self, what):
        """The layout once it reads the same STABLE_READINGS times in a row
        (the sidebar's sizing follows a change of height after a while)."""
        readings = []

        def probe():
            readings.append(self.layout())
            tail = readings[-STABLE_READINGS:]
            return len(tail) == STABLE_READINGS and tail[0] is not None and all(r == tail[0] for r in tail)

        wait_until(f"the layout to settle {what}", probe, SETTLE_LIMIT,
                   lambda: f"last readings: {readings[-3:]}\n{self.p.describe()}")
        return readings[-1]

    def check_actions(self, what):
        (width, height), boxes = self.settled_layout(what)
        buttons = self.buttons()
        component = self.p.main_window().queryComponent()
        for name, (x, y, w, h) in zip(ACTIONS, boxes):
            if w <= 0 or h <= 0 or x < 0 or y < 0 or x + w > width or y + h > height:
                raise Failure(f"{what}: {name} at {w}x{h}+{x}+{y} is not inside the window ({width}x{height})")
            inset = 2
            points = ((x + w // 2, y + h // 2), (x + inset, y + inset), (x + w - 1 - inset, y + inset),
                      (x + inset, y + h - 1 - inset), (x + w - 1 - inset, y + h - 1 - inset))
            hidden = [point for point in points if not a11y.reported_at(component, *point, buttons[name])]
            if hidden:
                raise Failure(f"{what}: {name} at {w}x{h}+{x}+{y} is covered at {hidden}\n{self.p.describe()}")
        self.step(f"{what}: window {width}x{height}, actions at {boxes}")
        if self.shots:
            name = f"actions-{self.label}-{what.split()[-2]}.png"
            self.p.screenshot(os.path.join(self.shots, name))
            self.step(f"screenshot {name}")

    def line_height(self):
        """The height of the sidebar's Inbox label: a line of text at least."""
        node = self.p.find("label", "Inbox", what="the Inbox label of the sidebar")
        return a11y.extents(node)[3]

    def run(self):
        p = self.p
        self.step("the Mail page with the request")
        p.attach(START_LIMIT)
        p.expose_whole_tree()
        window = wait_until("the program's top-level X window", self.x11.largest_viewable_child, 10.0)
        p.click(p.row("Requests", timeout=START_LIMIT))

        def request_row():
            return any(role_of(n) == "label" and a11y.unmarked(name_of(n)).startswith(SUBJECT_START)
                       for n in walk(p.main_window()))

        wait_until("the request in the list", request_row, START_LIMIT, p.describe)
        row = p.find("list item", match=lambda n: any(
            role_of(c) == "label" and a11y.unmarked(name_of(c)).startswith(SUBJECT_START) for c in walk(n, max_depth=6)),
            what="the request's row")
        p.click(row)
        wait_until("the request's actions", lambda: len(self.buttons()) == len(ACTIONS), 10.0, p.describe)
        lines = self.line_height()
        title = p.find("label", re.compile("^" + SUBJECT_START), match=lambda n: a11y.extents(n)[3] > 2 * lines,
                       what="the request's title over several lines")
        title_height = a11y.extents(title)[3]
        self.step(f"a sidebar row's label is {lines} px, the title {title_height} px")
        self.check_actions("at the first size")

        least = wait_until("the window's least size in its size hints", lambda: self.x11.min_size(window), 10.0)
        self.step(f"resize to the least size {least[0]}x{least[1]}")
        self.x11.resize(window, *least)
        wait_until(f"the window to take the size {least}",
                   lambda: (self.x11.attributes(window).width, self.x11.attributes(window).height) == least,
                   SETTLE_LIMIT, p.describe)
        self.check_actions("at the least size")

        self.step("close the window")
        p.press("Close")
        code = p.ended(60.0)
        if code != 0:
            raise Failure(f"the program ended with status {code}\n{p.log_tail()}")
        return title_height


def one_run(args, label, dpi, shots):
    """One start of the program, its checks and its end; the height of the
    request's title (three lines), or None when it failed."""
    tmp, config, env = a11y.test_home(f"actions-{label}")
    subprocess.run([os.path.abspath(args.fill), os.path.join(config, "lumetra"), str(MESSAGES), "--request"],
                   check=True)
    x11 = X11()
    try:
        x11.set_resources(f"Xft.dpi:\t{dpi}\n" if dpi else "")
        program = a11y.start_program(args.program, env, tmp)
        result = {}

        def run():
            result["title"] = Run(program, x11, label, shots).run()

        status = a11y.run_test(f"actions_in_view ({label})", run, program, tmp, args.keep)
    finally:
        x11.close()
    return result.get("title") if status == 0 else None


def main():
    args = a11y.program_test_arguments(__doc__, fill=True)
    shots = os.environ.get("LUMETRA_SCREENSHOTS")
    if shots:
        os.makedirs(shots, exist_ok=True)

    usual = one_run(args, "usual-text", None, shots)
    large = one_run(args, "large-text", LARGE_TEXT_DPI, shots)
    if usual is None or large is None:
        return 1
    if large < LEAST_GROWTH * usual:
        print(f"actions_in_view FAILED: the large text run drew the title {large} px tall, the usual one {usual} px: "
              "the text was not scaled", file=sys.stderr)
        return 1
    print(f"actions_in_view: the title {usual} px tall, {large} px with large text", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
