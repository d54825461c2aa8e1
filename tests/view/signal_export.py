#!/usr/bin/python3
"""SIGTERM while a backup is being written gives the backup its name.

The program (its test build, lumetra_held, whose export waits on a named
pipe until the test lets it go) starts on a configuration directory with mail, opens Settings
and presses Export. Once the export is held, SIGTERM comes, as a session
that ends sends it: the window goes from the screen, but the process stays
while the backup is written. The test lets the export go: the program ends
with status 0, and the backup is in the configuration directory under its
name, with no temporary file beside it. The test decides when the export
ends, so nothing here races the clock.

CTest runs it as view_signal_export. By hand, on a display and session bus
of its own and with Debian's /usr/bin/python3 (which owns python3-pyatspi):

    tests/view/on_display /usr/bin/python3 tests/view/signal_export.py --program BUILD/src/view/lumetra \\
        --held BUILD/tests/view/lumetra_held --fill BUILD/tests/view/lumetra_fill_config
"""

import os
import signal
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y  # noqa: E402
from a11y import Failure, wait_until  # noqa: E402
from x11 import X11  # noqa: E402

START_LIMIT = 90.0
STEP = 40.0
EXIT_LIMIT = 60.0


class SignalExport:
    def __init__(self, program, config_dir, pipe):
        self.p = program
        self.dir = config_dir
        self.pipe = pipe
        self.x11 = X11()

    def step(self, title):
        print(f"signal_export: {title}", flush=True)

    def backups(self):
        """The names a backup is given, and every other name of a backup's
        (a temporary file) in the configuration directory."""
        names = os.listdir(self.dir)
        named = [n for n in names if n.startswith("lumetra-backup-") and n.endswith(".gpliv")]
        return named, [n for n in names if "backup" in n and n not in named]

    def run(self):
        p = self.p
        self.step("open Settings and press Export: the export is held")
        p.attach(START_LIMIT)
        p.expose_whole_tree()
        p.click(p.row("Settings"))
        p.label(r"^Rotations$")
        p.press("Export")
        writer = wait_until("the export to be held", lambda: a11y.held_at(self.pipe, p), STEP, p.describe)

        self.step("SIGTERM: the window goes, the process stays while the backup is written")
        try:
            p.process.send_signal(signal.SIGTERM)
            wait_until("the window to go from the screen", lambda: self.x11.largest_viewable_child() is None,
                       STEP, p.log_tail)
            p.check_running()
            if self.backups() != ([], []):
                raise Failure(f"a backup is there before the export was let go: {self.backups()!r}")
            self.step("the export is let go: the backup gets its name and the program ends")
            os.write(writer, b"1")
        finally:
            os.close(writer)
        code = p.ended(EXIT_LIMIT, "the export's end")
        if code != 0:
            raise Failure(f"the program ended with status {code}\n{p.log_tail()}")
        named, other = self.backups()
        if len(named) != 1 or other:
            raise Failure(f"one backup under its name, and nothing else, should be there: {named!r} {other!r}")
        if os.path.getsize(os.path.join(self.dir, named[0])) == 0:
            raise Failure(f"the backup {named[0]} is empty")
        self.step("done")


def main():
    args = a11y.held_test_arguments(__doc__, "fill", "the lumetra_fill_config program")
    tmp, config, env = a11y.test_home("signal-export")
    config_dir = os.path.join(config, "lumetra")
    subprocess.run([os.path.abspath(args.fill), config_dir, "3"], check=True)
    pipe = os.path.join(tmp, "export-hold")
    os.mkfifo(pipe)
    env["LUMETRA_TEST_EXPORT_HOLD"] = pipe
    program = a11y.start_program(args.held, env, tmp)
    test = SignalExport(program, config_dir, pipe)
    return a11y.run_test("signal_export", test.run, program, tmp, args.keep)


if __name__ == "__main__":
    sys.exit(main())
