#!/usr/bin/python3
"""Resizing the window on the Mail page: the linked splits settle and the program goes quiet.

Starts the real program on a configuration directory that opens the Mail page
with messages listed (lumetra_fill_config), then changes the window's height
through a range of sizes, as a window manager would (XResizeWindow on the
program's top-level X window; Xvfb has no window manager), never below the
least height its size hints give (below it GTK sizes the window back up or
not, by timing: the height asked would not be the height taken). After each change
the two linked vertical splits (the sidebar's and the mail page's) must stop
moving and the process must then use (next to) no CPU: two splits whose
children have different minimums once fed each other stale positions for
ever. At the end the window is closed and the program must end with status 0
(a callback that renews itself would keep GLib's final drain, and so the
process, alive with no window).

Every wait is on a condition, with generous limits; the one timed span is the
CPU measurement, which compares the process's own CPU time with the wall time.
With --load N, N busy processes (one per core, say) run beside it for the
whole test: the feedback loop showed only under load.

CTest runs it as view_resize. By hand, on a display and session bus of its
own and with Debian's /usr/bin/python3 (which owns python3-pyatspi):

    tests/view/on_display /usr/bin/python3 tests/view/resize.py \\
        --program BUILD/src/view/lumetra --fill BUILD/tests/view/lumetra_fill_config --load 8
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y  # noqa: E402
from a11y import Failure, wait_until  # noqa: E402
from x11 import X11  # noqa: E402

HEIGHTS = (800, 600, 560, 520, 640, 600)
MESSAGES = 40
SUBJECT = re.compile(r"^Subject \d+$")

# Limits of the waits: each ends as soon as its condition holds.
START_LIMIT = 90.0
SETTLE_LIMIT = 60.0
EXIT_LIMIT = 60.0

# The splits count as settled when this many readings in a row, POLL apart,
# are the same.
STABLE_READINGS = 6

# The quiet check: over QUIET_SPAN seconds of wall time the process may use at
# most QUIET_SHARE of one core. A settled window wakes four times a second
# for its height watch; the feedback loop kept a core busy.
QUIET_SPAN = 3.0
QUIET_SHARE = 0.10


def cpu_seconds(pid):
    """User and system CPU time of the process so far (fields 14 and 15 of
    /proc/PID/stat, after the parenthesised command name)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


class Resizing:
    def __init__(self, program, x11):
        self.p = program
        self.x11 = x11

    def step(self, title):
        print(f"resize: {title}", flush=True)

    def one(self, role, name):
        """The node of the role and name (pages of a stack that are not shown
        stay in the tree: the Mail page is the only one with these)."""
        found = self.p.all(role, name, shown=False)
        if not found:
            raise Failure(f"no {role or 'node'} {name!r}\n{self.p.describe()}")
        return found[0]

    def splits(self):
        """Where the splits are, read from the widgets they place: the top of
        the identity button (below the sidebar split), the top, height and
        left edge of the message list (above the mail split, right of the
        outer split)."""
        _, you_y, _, _ = a11y.extents(self.one("push button", re.compile(r"^you\b")))
        mx, my, _, mh = a11y.extents(self.one(None, "Messages"))
        return you_y, my, mh, mx

    def messages_listed(self):
        self.p.check_running()
        return any(a11y.role_of(n) == "label" and SUBJECT.match(a11y.unmarked(a11y.name_of(n)))
                   for n in a11y.walk(self.one(None, "Messages"), max_depth=4))

    def window_height(self):
        return a11y.extents(self.p.main_window())[3]

    def wait_settled(self, what):
        readings = []

        def probe():
            self.p.check_running()
            readings.append(self.splits())
            tail = readings[-STABLE_READINGS:]
            return len(tail) == STABLE_READINGS and all(r == tail[0] for r in tail) and tail[0]

        settled = wait_until(f"the splits to settle {what}", probe, SETTLE_LIMIT,
                             lambda: f"last readings: {readings[-10:]}\n{self.p.describe()}")
        return settled, len(readings)

    def check_quiet(self, what):
        pid = self.p.process.pid
        before, start = cpu_seconds(pid), time.monotonic()
        time.sleep(QUIET_SPAN)  # the measurement itself: nothing is waited for here
        used, span = cpu_seconds(pid) - before, time.monotonic() - start
        self.p.check_running()
        if used > QUIET_SHARE * span:
            raise Failure(f"the program used {used:.2f} s of CPU in {span:.1f} s {what}: it has not settled\n"
                          f"{self.p.log_tail()}")
        return used

    def run(self):
        p = self.p
        self.step("the Mail page lists the messages")
        p.attach(START_LIMIT)
        wait_until("the messages in the list", self.messages_listed, START_LIMIT, p.describe)
        window = wait_until("the program's top-level X window", self.x11.largest_viewable_child, 10.0)
        width = self.x11.attributes(window).width
        settled, _ = self.wait_settled("after start-up")
        print(f"resize: at start splits {settled}", flush=True)

        for wanted in HEIGHTS:
            # A window never takes a height below the least its content needs
            # (its size hints): asked for less, GTK sizes it back up at once,
            # once. Such a height is asked as that least one, which is the
            # height the splits are most cramped at.
            least = wait_until("the window's least height in its size hints",
                               lambda: self.x11.min_height(window), 10.0)
            height = max(wanted, least)
            before = self.window_height()
            changes = self.x11.attributes(window).height != height
            self.step(f"height {height}" + (f" (the window's least, for {wanted})" if height != wanted else ""))
            self.x11.resize(window, width, height)
            wait_until(f"the window to take the height {height}",
                       lambda: self.x11.attributes(window).height == height and
                       (not changes or self.window_height() != before),
                       SETTLE_LIMIT, lambda: f"X window height {self.x11.attributes(window).height}\n{p.describe()}")
            settled, readings = self.wait_settled(f"at height {height}")
            used = self.check_quiet(f"after settling at height {height}")
            print(f"resize: height {height}: splits {settled} after {readings} readings; "
                  f"{used:.2f} s of CPU in {QUIET_SPAN:.0f} s", flush=True)
            # The sidebar split (above the identity button, which has a
            # 6-pixel margin) and the mail split (below the message list)
            # are linked: they end at one position.
            you_y, list_y, list_h, _ = settled
            if abs((list_y + list_h) - (you_y - 6)) > 2:
                raise Failure(f"the splits settled apart at height {height}: message list ends at "
                              f"{list_y + list_h}, identity button starts at {you_y}")

        self.step("close the window: the program ends with status 0")
        p.press("Close")
        try:
            code = p.process.wait(EXIT_LIMIT)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not end within {EXIT_LIMIT:.0f} s of closing its window; "
                          f"it used {cpu_seconds(p.process.pid):.1f} s of CPU\n{p.log_tail()}")
        if code != 0:
            raise Failure(f"the program ended with status {code}\n{p.log_tail()}")
        self.step("done")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--fill", required=True, help="the lumetra_fill_config program")
    parser.add_argument("--load", type=int, default=0, help="busy processes to run beside the program")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args()

    tmp = tempfile.mkdtemp(prefix="lumetra-resize-")
    home, config = os.path.join(tmp, "home"), os.path.join(tmp, "config")
    os.makedirs(home)
    subprocess.run([os.path.abspath(args.fill), os.path.join(config, "lumetra"), str(MESSAGES)], check=True)

    load = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(args.load)]
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=config)
    program = a11y.start_program(args.program, env, tmp)

    def run():
        x11 = X11()
        try:
            Resizing(program, x11).run()
        finally:
            x11.close()

    return a11y.run_test("resize", run, program, tmp, args.keep, others=load)


if __name__ == "__main__":
    sys.exit(main())
