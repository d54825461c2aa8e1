#!/usr/bin/python3
"""The display going away with a message typed in the compose form.

Starts the real program on a configuration directory that opens the Mail
page (lumetra_fill_config), writes a new message in the compose form and,
without leaving the form, kills the X server under the program (SIGKILL, as
a crash would end it). The program must say on standard error that the
display was lost, keep the form as a draft in drafts.txt, as closing the
window does, and end (with status 1: it did not end as asked).

The X server killed is the test's own (tests/view/on_display starts one per
test): the Xvfb whose command line names $DISPLAY.

CTest runs it as view_display_lost. By hand, on a display and session bus
of its own and with Debian's /usr/bin/python3 (which owns python3-pyatspi):

    tests/view/on_display /usr/bin/python3 tests/view/display_lost.py \\
        --program BUILD/src/view/lumetra --fill BUILD/tests/view/lumetra_fill_config
"""

import os
import signal
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y  # noqa: E402
from a11y import Failure, wait_until  # noqa: E402

START_LIMIT = 90.0
EXIT_LIMIT = 60.0

TO = "carol@mail.invalid"
SUBJECT = "Typed when the display went"
LOST = "The connection to the display was lost"


def x_server_pid():
    """The process of the X server of $DISPLAY: the Xvfb whose command line
    names that display."""
    display = os.environ["DISPLAY"]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words and os.path.basename(words[0]) == b"Xvfb" and display.encode() in words[1:]:
            return int(entry)
    raise Failure(f"no Xvfb of the display {display} found")


def drafts(config_dir):
    """(recipient, subject) of each record in drafts.txt."""
    try:
        with open(os.path.join(config_dir, "drafts.txt"), encoding="utf-8") as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return []
    return [(lines[i + 1], lines[i + 2]) for i in range(0, len(lines) - 2) if lines[i].startswith("draft2 ")]


def run(p, config_dir):
    print("display_lost: write a message", flush=True)
    p.attach(START_LIMIT)

    def form_shown():
        # A press that the start-up's first layout swallowed is made again.
        # The whole window is read first: GTK 4.8 hit-tests only among nodes
        # a client has read.
        p.expose_whole_tree()
        if p.all("text", "To"):
            return True
        p.do_action(p.find("push button", "Write"))
        return False

    wait_until("the compose form", form_shown, START_LIMIT, p.describe)
    p.type_into("To", TO)
    p.type_into("Subject", SUBJECT)
    # The form is saved two seconds after the typing stops; on a loaded
    # machine that save may come before the kill, and then the display's
    # end must still leave the form as typed, which is checked below.
    if drafts(config_dir):
        print("display_lost: the typing was saved before the display went", flush=True)

    print("display_lost: kill the X server under the program", flush=True)
    os.kill(x_server_pid(), signal.SIGKILL)
    code = p.ended(EXIT_LIMIT, "the X server's end")
    with open(p.log_path, errors="replace") as f:
        said = f.read()
    if LOST not in said:
        raise Failure(f"standard error does not say that the display was lost\n{p.log_tail()}")
    if code != 1:
        raise Failure(f"the program ended with status {code}\n{p.log_tail()}")
    kept = drafts(config_dir)
    if kept != [(TO, SUBJECT)]:
        raise Failure(f"drafts.txt should hold the message typed: {kept!r}\n{p.log_tail()}")
    print("display_lost: done", flush=True)


def main():
    args = a11y.program_test_arguments(__doc__, fill=True)

    tmp, config, env = a11y.test_home("display-lost")
    config_dir = os.path.join(config, "lumetra")
    subprocess.run([os.path.abspath(args.fill), config_dir, "3"], check=True)
    program = a11y.start_program(args.program, env, tmp)
    # The program's last words on standard error come after the display has
    # gone; the toolkit's complaints until then still count.
    return a11y.run_test("display_lost", lambda: run(program, config_dir), program, tmp, args.keep)


if __name__ == "__main__":
    sys.exit(main())
