#!/usr/bin/python3
"""A start right after Close always shows a window.

Against a stand-in server that takes a send and withholds its answer, the
real program signs up. Then, on one session bus, its window's Close is
pressed and the program started again 0, 0.05, 0.1 and 0.3 s later, each
time from the program whose window shows. Each start is the program's test
build (lumetra_held), started beforehand and held, through a named pipe,
just before it registers on the session bus, so that it reaches the bus
exactly that long after Close however long the program takes to start.
With nothing running, the first process either shows its window again (the
start reached it and exits 0) or ends, and the start shows its own window
once the first has let the directory go. Never may both end, nor either end
with another status. Then a message is sent to oneself and held at the
server, and the same starts follow: each shows again the window of the
process that waits for the send. The server drops the send at last: the
window tells that the message is back in Drafts, and a last Close ends the
program with status 0.

CTest runs it as view_start_after_close. By hand, on a display and session
bus of its own and with Debian's /usr/bin/python3 (which owns
python3-pyatspi):

    tests/view/on_display /usr/bin/python3 tests/view/start_after_close.py --program BUILD/src/view/lumetra \\
        --held BUILD/tests/view/lumetra_held --server BUILD/tests/view/lumetra_stand_in_server
"""

import os
import select
import signal
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y  # noqa: E402
from a11y import Failure, wait_until  # noqa: E402
from x11 import X11  # noqa: E402

START_LIMIT = 90.0
NETWORK = 40.0
EXIT_LIMIT = 60.0
LONGEST_TIMEOUT = 600  # the withheld send must not run out by itself

# How long after Close the program is started again: the case itself, not a
# wait for anything.
DELAYS = (0.0, 0.05, 0.1, 0.3)

SUBJECT = "Held while the program is started again"


class StartAfterClose:
    def __init__(self, program, args, server, port, server_key, env, tmp, others):
        self.first = program
        self.held = args.held
        self.server = server
        self.port = port
        self.server_key = server_key
        self.env = env
        self.tmp = tmp
        self.others = others  # every process started, ended when the test stops
        self.logs = [program.log_path]
        self.x11 = X11()

    def step(self, title):
        print(f"start_after_close: {title}", flush=True)

    def start_again(self, p, delay):
        """Presses Close on p's window, starts the program `delay` seconds
        later and waits for a window on the screen: p's, shown again while
        the start has ended with status 0, or the start's own once p has
        ended with status 0. Returns the program whose window shows."""
        n = len(self.logs)
        pipe = os.path.join(self.tmp, f"start-{n}")
        os.mkfifo(pipe)
        second = a11y.start_program(self.held, dict(self.env, LUMETRA_TEST_START_HOLD=pipe), self.tmp,
                                    f"start-{n}.log")
        self.others.append(second.process)
        self.logs.append(second.log_path)
        writer = wait_until("the start to be held before it registers", lambda: a11y.held_at(pipe, second),
                            START_LIMIT)
        try:
            p.press("Close")
            time.sleep(delay)
            os.write(writer, b"1")
        finally:
            os.close(writer)

        def outcome():
            codes = {"the first": p.process.poll(), "the start": second.process.poll()}
            for who, code in codes.items():
                if code not in (None, 0):
                    raise Failure(f"{who} ended with status {code}\n{p.log_tail()}\n{second.log_tail()}")
            if None not in codes.values():
                raise Failure(f"both ended without a window\n{p.log_tail()}\n{second.log_tail()}")
            shown = self.x11.viewable_pids()
            if codes["the start"] == 0 and p.process.pid in shown:
                return p
            if codes["the first"] == 0 and second.process.pid in shown:
                return second
            return None

        shown = wait_until(f"a window {delay} s after Close", outcome, START_LIMIT)
        self.step("the first process's window shows again" if shown is p else "the start shows its own window")
        try:
            shown.attach(START_LIMIT, own_process=True)
            shown.find("push button", "Write", timeout=NETWORK)  # the Mail page's controls
            shown.check_running()
        except Failure as failure:
            # A window that was only on its way out.
            if p.process.poll() is not None and second.process.poll() is not None:
                raise Failure(f"both ended without a window {delay} s after Close\n{p.log_tail()}\n"
                              f"{second.log_tail()}") from failure
            raise
        return shown

    def wait_for_withheld_send(self):
        def probe():
            ready, _, _ = select.select([self.server.stdout], [], [], 0)
            return ready and b"send" in os.read(self.server.stdout.fileno(), 4096)

        wait_until("the send to reach the server", probe, NETWORK)

    def run(self):
        p = self.first
        self.step("sign up at the stand-in server")
        p.attach(START_LIMIT)
        p.sign_up("alice", self.port, self.server_key, NETWORK)

        for delay in DELAYS:
            self.step(f"Close, and a start {delay} s later, with nothing running")
            p = self.start_again(p, delay)

        self.step("send to oneself: the server takes the message and withholds its answer")
        p.set_network_timeout(LONGEST_TIMEOUT)
        p.press("Write")
        p.type_into("To", f"alice@127.0.0.1:{self.port}")
        p.type_into("Subject", SUBJECT)
        p.press("Send")
        self.wait_for_withheld_send()
        sender = p
        for delay in DELAYS:
            self.step(f"Close, and a start {delay} s later, while the send waits")
            p = self.start_again(p, delay)
            if p is not sender:
                raise Failure("a start showed a window of its own while the sending process ran")

        self.step("the server drops the send: the window tells, and Close ends the program")
        self.server.send_signal(signal.SIGUSR1)
        p.label(r"back in Drafts\. It may already have been delivered", NETWORK)
        p.press("Close")
        code = p.ended(EXIT_LIMIT)
        if code != 0:
            raise Failure(f"the program ended with status {code}\n{p.log_tail()}")
        complained = [a11y.report_complaints(log, "start_after_close") for log in self.logs[1:]]
        if any(complained):
            raise Failure("a start complained")
        self.step("done")


def main():
    args = a11y.held_test_arguments(__doc__, "server", "the stand-in mail server")
    tmp, _, env = a11y.test_home("start-after-close")
    server, port, server_key = a11y.start_server(os.path.abspath(args.server), "--withhold-send")
    program = a11y.start_program(args.program, env, tmp)
    others = [server]
    test = StartAfterClose(program, args, server, port, server_key, env, tmp, others)
    return a11y.run_test("start_after_close", test.run, program, tmp, args.keep, others)


if __name__ == "__main__":
    sys.exit(main())
