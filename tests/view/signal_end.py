#!/usr/bin/python3
"""SIGTERM while a rotation waits for its answer ends the program.

Against a stand-in server that answers the sign-up's registration and takes
the rotation but withholds its answer, the real program signs up, sets a
network timeout of a few seconds and rotates. Once the rotation has reached
the server, SIGTERM comes, as a session that ends sends it: the window goes,
the program waits for the rotation, which fails when its timeout runs out,
and ends with status 0 within that timeout and the close's margin, rather
than showing its window again and staying until a second signal.

CTest runs it as view_signal_end. By hand, on a display and session bus of
its own and with Debian's /usr/bin/python3 (which owns python3-pyatspi):

    tests/view/on_display /usr/bin/python3 tests/view/signal_end.py \\
        --program BUILD/src/view/lumetra --server BUILD/tests/view/lumetra_stand_in_server
"""

import os
import select
import signal
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y  # noqa: E402
from a11y import Failure, wait_until  # noqa: E402

START_LIMIT = 90.0
NETWORK = 40.0

# The network timeout set for the rotation, and what the program may take
# beyond it to end: the close waits 10 s past the timeout at most, and the
# end itself takes a moment.
TIMEOUT = 3
BEYOND_TIMEOUT = 20.0


class SignalEnd:
    def __init__(self, program, server, port, server_key):
        self.p = program
        self.server = server
        self.port = port
        self.server_key = server_key
        self.registers = 0
        self.pending = b""

    def step(self, title):
        print(f"signal_end: {title}", flush=True)

    def registers_seen(self):
        ready, _, _ = select.select([self.server.stdout], [], [], 0)
        if ready:
            self.pending += os.read(self.server.stdout.fileno(), 4096)
        return self.pending.count(b"register")

    def run(self):
        p = self.p
        self.step("sign up at the stand-in server")
        p.attach(START_LIMIT)
        p.sign_up("alice", self.port, self.server_key, NETWORK)

        self.step(f"a network timeout of {TIMEOUT} s")
        p.set_network_timeout(TIMEOUT)

        self.step("rotate: the server takes the rotation and withholds its answer")
        p.press("Rotate")
        p.press("Rotate", root=p.dialog("Rotate the identity?"))
        wait_until("the rotation to reach the server", lambda: self.registers_seen() >= 2, NETWORK, p.describe)

        self.step("SIGTERM: the program ends once the rotation's wait is over, although it failed")
        p.process.send_signal(signal.SIGTERM)
        code = p.ended(TIMEOUT + BEYOND_TIMEOUT, "SIGTERM during the rotation")
        if code != 0:
            raise Failure(f"the program ended with status {code}\n{p.log_tail()}")
        self.step("done")


def main():
    args = a11y.server_test_arguments(__doc__)
    tmp, _, env = a11y.test_home("signal-end")
    server, port, server_key = a11y.start_server(os.path.abspath(args.server), "--withhold-rotation")
    program = a11y.start_program(args.program, env, tmp)
    test = SignalEnd(program, server, port, server_key)
    return a11y.run_test("signal_end", test.run, program, tmp, args.keep, [server])


if __name__ == "__main__":
    sys.exit(main())
