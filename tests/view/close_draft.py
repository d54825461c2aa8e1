#!/usr/bin/python3
"""An opened draft, or a message being written, is on the disk however the
program ends.

Starts the real program on a configuration directory that holds only
drafts.txt with two drafts, one of them marked as possibly delivered (no
identity is needed to keep drafts; the program starts on the onboarding
page, whose sidebar leads to Drafts). The marked draft is opened from Drafts
(its record stays in drafts.txt, as it was) and its subject is edited. Then
the program is ended, once for each way:

- close: the window is closed with the compose form still open. The program
  ends with status 0 having written the draft back, edited and still marked,
  in place of its record, beside the other one.
- term: SIGTERM instead, as a session that ends sends it: the same, and
  nothing is asked.
- kill: SIGKILL, once the edit has reached drafts.txt (the open form is
  written into its record a moment after the typing stops). drafts.txt holds
  both records with the same ids, the mark kept, the opened one edited.
- typed: a new message is written instead (Write, To, Subject and body) and
  the form never left; once it has reached drafts.txt, SIGKILL. drafts.txt
  holds it in a record of its own beside the two drafts as they were.
- unsaved: drafts.txt has become a directory, so the draft cannot be saved.
  Closing the window asks, saying why, and the window stays with the form as
  it was when the user keeps it; closing again and choosing to close without
  the draft ends the program with status 0.

CTest runs it as view_close_draft. By hand, on a display and session bus of
its own and with Debian's /usr/bin/python3 (which owns python3-pyatspi):

    tests/view/on_display /usr/bin/python3 tests/view/close_draft.py --program BUILD/src/view/lumetra
"""

import os
import signal
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y  # noqa: E402
from a11y import Failure, wait_until  # noqa: E402

START_LIMIT = 90.0
EXIT_LIMIT = 60.0
SAVE_LIMIT = 30.0  # the form is written about 2 s after the typing stops

OPENED = "Opened before closing"
EDITED = "Edited, then the window closed"
LEFT = "Left alone"
TYPED = ("dave@mail.invalid", "Typed, never left", "Written while the form stayed open")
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


def compose_subject(p):
    """The subject in the shown compose form, or None."""
    entries = p.all("text", "Subject")
    return a11y.text_of(entries[0]) if entries else None


def first_lines(config_dir):
    return [r[0] for r in records(config_dir)]


def check_edited_draft_kept(config_dir):
    kept = records(config_dir)
    by_subject = {r[2]: r for r in kept}
    if sorted(by_subject) != sorted([LEFT, EDITED]) or len(kept) != 2:
        raise Failure(f"drafts.txt should hold the draft left alone and the edited one: {kept!r}")
    first, recipient, _, body, headers = by_subject[EDITED]
    if first.split()[4:] != ["maybe-delivered"]:
        raise Failure(f"the draft lost its mark of a send that may have been delivered: {first!r}")
    if (recipient, body, headers) != ("carol@mail.invalid", "First line\\nsecond", "X-Tag: kept"):
        raise Failure(f"the draft's other fields changed: {by_subject[EDITED]!r}")


def expect_status(p, code, after):
    if code != 0:
        raise Failure(f"the program ended with status {code} after {after}\n{p.log_tail()}")


def saved_within(what, config_dir, holds):
    """Waits until drafts.txt holds what the form was given, as the timer of
    the open form writes it."""
    wait_until(what, lambda: holds(records(config_dir)), SAVE_LIMIT, lambda: repr(records(config_dir)))


def run_typed(p, config_dir):
    print("close_draft (typed): write a new message", flush=True)
    original = records(config_dir)
    p.attach(START_LIMIT)
    p.press("Write")

    def form_shown():
        p.expose_whole_tree()  # GTK 4.8 finds only nodes a client has read
        return compose_to(p) == ""

    wait_until("the empty compose form", form_shown, START_LIMIT, p.describe)
    to, subject, body = TYPED
    p.type_into("To", to)
    p.type_into("Subject", subject)
    p.set_text(p.find("text", match=a11y.multi_line, what="compose body"), body)
    saved_within("the typed message in drafts.txt", config_dir,
                 lambda kept: [r[1:4] for r in kept if r not in original] == [TYPED])
    p.process.kill()
    p.ended(EXIT_LIMIT, "SIGKILL")
    kept = records(config_dir)
    if len(kept) != 3 or kept[:2] != original or kept[2][1:] != TYPED + ("",):
        raise Failure(f"drafts.txt should hold both drafts as they were and the typed message: {kept!r}")
    print("close_draft (typed): done", flush=True)


def run(p, config_dir, ending):
    if ending == "typed":
        return run_typed(p, config_dir)
    print(f"close_draft ({ending}): open the marked draft", flush=True)
    original = first_lines(config_dir)
    p.attach(START_LIMIT)
    click_until(p, "the Drafts folder listing the marked draft", lambda: shown_row(p, OPENED),
                lambda: shown_row(p, "Drafts"))
    click_until(p, "the draft in the compose form", lambda: compose_to(p) == "carol@mail.invalid",
                lambda: shown_row(p, OPENED))
    if first_lines(config_dir) != original:
        raise Failure(f"opening the draft changed drafts.txt: {records(config_dir)!r}")

    print(f"close_draft ({ending}): edit it and end the program", flush=True)
    p.type_into("Subject", EDITED)
    wait_until("the edited subject in the form", lambda: compose_subject(p) == EDITED, 10.0, p.describe)
    if ending == "close":
        p.press("Close")
        expect_status(p, p.ended(EXIT_LIMIT), "closing its window")
        check_edited_draft_kept(config_dir)
    elif ending == "term":
        p.process.send_signal(signal.SIGTERM)
        expect_status(p, p.ended(EXIT_LIMIT, "SIGTERM"), "SIGTERM")
        check_edited_draft_kept(config_dir)
    elif ending == "kill":
        saved_within("the edited subject in drafts.txt", config_dir,
                     lambda kept: EDITED in [r[2] for r in kept])
        p.process.kill()
        p.ended(EXIT_LIMIT, "SIGKILL")
        if first_lines(config_dir) != original:
            raise Failure(f"drafts.txt should hold both drafts with their ids and marks: {records(config_dir)!r}")
        check_edited_draft_kept(config_dir)
    else:
        drafts_path = os.path.join(config_dir, "drafts.txt")
        os.replace(drafts_path, os.path.join(config_dir, "drafts.before"))
        os.mkdir(drafts_path)
        p.press("Close")
        dialog = p.dialog("Draft Not Saved")
        if not any("Is a directory" in a11y.name_of(n) for n in a11y.walk(dialog)):
            raise Failure(f"the dialog does not say why the draft was not saved\n{p.describe()}")
        p.press("Keep Window", root=dialog)
        p.no_dialog()
        if compose_subject(p) != EDITED or compose_to(p) != "carol@mail.invalid":
            raise Failure(f"the compose form changed when the window was kept\n{p.describe()}")
        p.press("Close")
        p.press("Close Without Draft", root=p.dialog("Draft Not Saved"))
        expect_status(p, p.ended(EXIT_LIMIT), "closing without the draft")
    print(f"close_draft ({ending}): done", flush=True)


def main():
    args = a11y.program_test_arguments(__doc__)
    for ending in ("close", "term", "kill", "typed", "unsaved"):
        tmp, config, env = a11y.test_home(f"close-draft-{ending}")
        config_dir = os.path.join(config, "lumetra")
        os.makedirs(config_dir, mode=0o700)
        with open(os.path.join(config_dir, "drafts.txt"), "w", encoding="utf-8") as f:
            f.write(DRAFTS)
        program = a11y.start_program(args.program, env, tmp)
        status = a11y.run_test(f"close_draft ({ending})", lambda: run(program, config_dir, ending), program, tmp,
                               args.keep)
        if status != 0:
            return status
    return 0


if __name__ == "__main__":
    sys.exit(main())
