#!/usr/bin/python3
"""Closing the window with an opened draft keeps it.

Starts the real program on a configuration directory that holds only
drafts.txt with two drafts, one of them marked as possibly delivered (no
identity is needed to keep drafts; the program starts on the onboarding
page, whose sidebar leads to Drafts). The marked draft is opened from Drafts (which takes it out
of drafts.txt), its subject is edited, and the window is closed with the
compose form still open. The program must end with status 0 having written
the draft back, edited and still marked, beside the other one.

CTest runs it as view_close_draft. By hand, on a display and session bus of
its own and with Debian's /usr/bin/python3 (which owns python3-pyatspi):

    tests/view/on_display /usr/bin/python3 tests/view/close_draft.py --program BUILD/src/view/lumetra
"""

import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y  # noqa: E402
from a11y import Failure, wait_until  # noqa: E402

START_LIMIT = 90.0
EXIT_LIMIT = 60.0

OPENED = "Opened before closing"
EDITED = "Edited, then the window closed"
LEFT = "Left alone"
DRAFTS = (f"draft2 00000000000000aa 100 - maybe-delivered\ncarol@mail.invalid\n{OPENED}\nFirst line\\nsecond\n"
          f"X-Tag: kept\n"
          f"draft2 00000000000000bb 90 -\ndave@mail.invalid\n{LEFT}\nbody\n\n")


def records(config_dir):
    """(first line, recipient, subject, body, headers) of each record in drafts.txt."""
    with open(os.path.join(config_dir, "drafts.txt"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    return [tuple(lines[i:i + 5]) for i in range(0, len(lines) - 4, 5) if lines[i].startswith("draft2 ")]


def shown_row(p, text):
    """The shown list row named by the text or holding a label of it, or
    None, at one look. The whole window is read first: GTK 4.8 hit-tests only
    among nodes a client has read, and the list's rows come and go."""

    def holds(node):
        return a11y.name_of(node) == text or any(
            a11y.role_of(n) == "label" and a11y.unmarked(a11y.name_of(n)) == text for n in a11y.walk(node, max_depth=6))

    p.check_running()
    p.expose_whole_tree()
    rows = p.all("list item", match=holds)
    return rows[0] if rows else None


def click_until(p, what, done, find_row, timeout=START_LIMIT):
    """Clicks the row that find_row() gives until done() holds: a click that
    the start-up's layout moved away from its row is made again."""

    def probe():
        if done():
            return True
        row = find_row()
        if row is not None:
            p.click(row)
        return False

    wait_until(what, probe, timeout, p.describe)


def compose_to(p):
    """The recipient in the shown compose form, or None."""
    entries = p.all("text", "To")
    return a11y.text_of(entries[0]) if entries else None


def run(p, config_dir):
    print("close_draft: open the marked draft", flush=True)
    p.attach(START_LIMIT)
    click_until(p, "the Drafts folder listing the marked draft", lambda: shown_row(p, OPENED),
                lambda: shown_row(p, "Drafts"))
    click_until(p, "the draft in the compose form", lambda: compose_to(p) == "carol@mail.invalid",
                lambda: shown_row(p, OPENED))
    wait_until("the opened draft to leave drafts.txt",
               lambda: [r[2] for r in records(config_dir)] == [LEFT], 10.0, p.describe)

    print("close_draft: edit it and close the window with the form open", flush=True)
    p.type_into("Subject", EDITED)
    p.press("Close")
    code = p.ended(EXIT_LIMIT)
    if code != 0:
        raise Failure(f"the program ended with status {code}\n{p.log_tail()}")

    print("close_draft: the draft is back, edited and still marked", flush=True)
    kept = records(config_dir)
    by_subject = {r[2]: r for r in kept}
    if sorted(by_subject) != sorted([LEFT, EDITED]):
        raise Failure(f"drafts.txt should hold the draft left alone and the edited one: {kept!r}")
    first, recipient, _, body, headers = by_subject[EDITED]
    if first.split()[4:] != ["maybe-delivered"]:
        raise Failure(f"the draft lost its mark of a send that may have been delivered: {first!r}")
    if (recipient, body, headers) != ("carol@mail.invalid", "First line\\nsecond", "X-Tag: kept"):
        raise Failure(f"the draft's other fields changed: {by_subject[EDITED]!r}")
    print("close_draft: done", flush=True)


def main():
    args = a11y.program_test_arguments(__doc__)

    tmp, config, env = a11y.test_home("close-draft")
    config_dir = os.path.join(config, "lumetra")
    os.makedirs(config_dir, mode=0o700)
    with open(os.path.join(config_dir, "drafts.txt"), "w", encoding="utf-8") as f:
        f.write(DRAFTS)
    program = a11y.start_program(args.program, env, tmp)
    return a11y.run_test("close_draft", lambda: run(program, config_dir), program, tmp, args.keep)


if __name__ == "__main__":
    sys.exit(main())
