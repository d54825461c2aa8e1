#!/usr/bin/python3
"""Closing the window during a send, then starting the program again.

Against a stand-in server that takes the send and withholds its answer, the
real program signs up, sends a message to itself and closes its window: the
window goes, the process stays while the send runs. A second start of the
program on the same session bus reaches that process, shows its window
again (on the Mail page) and exits 0 itself. The window is closed once more
and the server drops the send's connection: the send has failed, so the
window shows itself again with the note that the message is back in Drafts
and may have been delivered. Closed a last time, the process ends with
status 0, having kept the message in drafts.txt marked as possibly
delivered. The test decides when the send ends, so nothing here races the
clock.

CTest runs it as view_relaunch. By hand, on a display and session bus of its
own and with Debian's /usr/bin/python3 (which owns python3-pyatspi):

    tests/view/on_display /usr/bin/python3 tests/view/relaunch.py \\
        --program BUILD/src/view/lumetra --server BUILD/tests/view/lumetra_stand_in_server
"""

import os
import re
import select
import signal
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y  # noqa: E402
from a11y import Failure, wait_until  # noqa: E402
from x11 import X11  # noqa: E402

# Limits of the waits, in seconds of a quiet machine: each ends as soon as
# its condition holds.
START_LIMIT = 90.0
NETWORK = 40.0
EXIT_LIMIT = 60.0

# The longest network timeout the settings take: the withheld send must not
# run out by itself before the test ends it.
LONGEST_TIMEOUT = 600

SUBJECT = "Sent while the window closes"


def drafts(config_dir):
    """The first lines of the records in drafts.txt (one per draft), each
    with the record's subject line."""
    try:
        with open(os.path.join(config_dir, "drafts.txt"), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    return [(line, lines[i + 2] if i + 2 < len(lines) else "")
            for i, line in enumerate(lines) if line.startswith("draft2 ")]


class Relaunch:
    def __init__(self, program, server, port, server_key, env, tmp, others):
        self.p = program
        self.server = server
        self.port = port
        self.server_key = server_key
        self.env = env
        self.tmp = tmp
        self.dir = os.path.join(env["XDG_CONFIG_HOME"], "lumetra")
        self.address = f"alice@127.0.0.1:{port}"
        self.others = others  # processes the test ends when it stops
        self.x11 = X11()

    def step(self, title):
        print(f"relaunch: {title}", flush=True)

    def window_shown(self):
        """Whether the window is on the screen. The X server is asked first:
        GTK 4.8's accessibility root has crashed the program when asked for
        its windows while one was being hidden or shown again, so the
        accessibility tree is read only once the X window is shown."""
        if self.x11.largest_viewable_child() is None:
            return False
        return any(a11y.role_of(w) == "frame" and a11y.name_of(w) == "lumetra" and a11y.is_shown_window(w)
                   for w in a11y.children_of(self.p.app))

    def close_window(self):
        """Closes the window while the send runs: it goes from the screen,
        the process stays."""
        self.p.press("Close")
        wait_until("the window to go from the X screen", lambda: self.x11.largest_viewable_child() is None, NETWORK,
                   self.p.describe)
        wait_until("the window to go from the screen", lambda: not self.window_shown(), NETWORK, self.p.describe)
        self.p.check_running()

    def wait_for_withheld_send(self):
        def probe():
            ready, _, _ = select.select([self.server.stdout], [], [], 0)
            return ready and b"send" in os.read(self.server.stdout.fileno(), 4096)

        wait_until("the send to reach the server", probe, NETWORK, self.p.describe)

    def own_record(self, what):
        """The one record in drafts.txt, of the message sent; fails unless
        its first line carries the marks wanted and none of the others."""
        records = drafts(self.dir)
        if len(records) != 1 or records[0][1] != SUBJECT:
            raise Failure(f"drafts.txt should hold the one message sent ({what}): {records!r}")
        return records[0][0].split()[4:]

    def run(self):
        p = self.p
        self.step("sign up at the stand-in server")
        p.attach(START_LIMIT)
        p.sign_up("alice", self.port, self.server_key, NETWORK)
        p.label("^" + re.escape(self.address) + "$", NETWORK)

        self.step(f"a network timeout of {LONGEST_TIMEOUT} s")
        p.set_network_timeout(LONGEST_TIMEOUT)

        self.step("send to oneself: the server takes the message and withholds its answer")
        p.press("Write")
        p.type_into("To", self.address)
        p.type_into("Subject", SUBJECT)
        p.press("Send")
        self.wait_for_withheld_send()
        if self.own_record("while it is sent")[:1] != ["sending"]:
            raise Failure(f"the message being sent is not marked so: {drafts(self.dir)!r}")

        self.step("close the window: the process stays while the send runs")
        self.close_window()

        self.step("start the program again: it shows the first one's window and exits 0")
        second = a11y.start_program(p.process.args[0], self.env, self.tmp, "second.log")
        self.others.append(second.process)
        code = a11y.wait_for_exit(second.process, START_LIMIT)
        if code != 0:
            raise Failure(f"the second start {'still runs' if code is None else f'ended with status {code}'}\n"
                          f"{second.log_tail()}")
        wait_until("the first process's window on the screen again", self.window_shown, START_LIMIT, p.describe)
        p.find("push button", "Write", timeout=NETWORK)  # the Mail page's controls
        p.find("push button", "Fetch", timeout=NETWORK)
        p.check_running()

        self.step("close it again, then the server drops the send: the window shows again with the note")
        self.close_window()
        self.server.send_signal(signal.SIGUSR1)
        wait_until("the window on the screen again after the send failed", self.window_shown, NETWORK, p.describe)
        p.label(r"back in Drafts\. It may already have been delivered", NETWORK)
        p.check_running()

        self.step("close it once more: with no send left the process ends with status 0")
        p.press("Close")
        code = p.ended(EXIT_LIMIT)
        if code != 0:
            raise Failure(f"the program ended with status {code}\n{p.log_tail()}")

        self.step("the message is kept as a draft that may have been delivered")
        if self.own_record("after the send's end") != ["maybe-delivered"]:
            raise Failure(f"the message whose send got no answer is not marked as possibly delivered: "
                          f"{drafts(self.dir)!r}")
        self.step("done")


def main():
    args = a11y.server_test_arguments(__doc__)
    tmp, _, env = a11y.test_home("relaunch")
    server, port, server_key = a11y.start_server(os.path.abspath(args.server), "--withhold-send")
    program = a11y.start_program(args.program, env, tmp)
    others = [server]
    relaunch = Relaunch(program, server, port, server_key, env, tmp, others)
    return a11y.run_test("relaunch", relaunch.run, program, tmp, args.keep, others)


if __name__ == "__main__":
    sys.exit(main())
