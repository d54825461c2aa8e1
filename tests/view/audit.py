#!/usr/bin/python3
"""Every control of the window has a name and is reachable by keyboard.

Starts the real program twice, with HOME and XDG_CONFIG_HOME in a fresh
temporary directory each time: once fresh (no key file: the onboarding page)
and once with a stored seed (a 32-byte lumetra.key, mode 0600: the sign-up
page). The pages of a GtkStack that are not shown stay in the accessibility
tree, so one walk of each run covers every page of the window, the mail,
compose and settings pages included.

For every interactive control (buttons, toggles, check boxes, radio buttons,
spin buttons, editable text, combo boxes, links, sliders, switches and the
rows of list boxes) it checks:

- a real name: non-empty once stripped (AdwButtonContent names a button with
  a leading space), and not the toolkit's type name ("GtkButton",
  "GtkImage": what GTK 4.8 reports for an icon-only button without an
  accessible label, whose tooltip ends up only in the description);
- keyboard reach: the state FOCUSABLE.

It prints every offender with its role, the name shown, the page it lies on
and the widget it likely is, and fails when there is one that is not in
KNOWN_UNNAMED below, or when an entry of KNOWN_UNNAMED is no longer found
(so that the list only ever shrinks and ends up empty).

CTest runs it as view_audit. By hand, on a display and session bus of its
own and with Debian's /usr/bin/python3 (which owns python3-pyatspi):

    tests/view/on_display /usr/bin/python3 tests/view/audit.py --program BUILD/src/view/lumetra

--dump prints the whole tree of each run (role, name, states, description).
Pages are named in the output by their first label ("page 'To'" is the
compose page); hidden widgets (the detail pane's copy and QR buttons before a
message or contact is shown) and message dialogs are not in the tree then.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y  # noqa: E402
from a11y import Failure, children_of, name_of, role_of, wait_until, walk  # noqa: E402

pyatspi = a11y.pyatspi

# The roles of controls a user acts on. Every "text" counts, read-only text
# views too: they take the focus for selecting and copying. List items are
# the rows of the sidebar's and the pages' list boxes, all activatable.
CONTROL_ROLES = {
    "push button", "toggle button", "check box", "radio button", "spin button",
    "text", "entry", "password text", "combo box", "list item", "link", "slider",
    "switch", "menu item", "check menu item", "radio menu item", "page tab",
}

# What GTK names an accessible that was given no name: its type.
TYPE_NAME = re.compile(r"^(Gtk|Adw)[A-Za-z]+$")

# Controls the window still leaves unnamed or out of keyboard reach, as
# (problem, role, where) exactly as the audit prints them, e.g.
#   ("no name", "push button", "header bar"),  # icon-only, tooltip 'Minimize the window'
# Each is to be mended in the window and its line removed: an entry that is
# no longer found fails the audit, so the list only shrinks. Empty: the
# window has no offenders left.
KNOWN_UNNAMED = set()


# Controls from the sidebar, every page and the import popover: each run's
# walk must reach them all, or it proves nothing.
SEEN_IN_EVERY_RUN = {
    "Fetch", "Inbox", "Import a pliv:// address", "Import",  # sidebar, popover
    "Create an identity", "I saved it", "Register",  # onboarding, seed, sign-up
    "Send", "Body", "Message body", "Rotate", "Export", "Backup text",  # compose, mail, settings
}


def states_of(node):
    try:
        return node.getState()
    except Exception:
        return None


def has(node, state):
    s = states_of(node)
    return s is not None and s.contains(state)


def description_of(node):
    try:
        return (node.description or "").strip()
    except Exception:
        return ""


def dump(node, depth=0, out=sys.stdout):
    s = states_of(node)
    flags = []
    if s is not None:
        for state, word in ((pyatspi.STATE_FOCUSABLE, "focusable"), (pyatspi.STATE_SENSITIVE, "sensitive"),
                            (pyatspi.STATE_VISIBLE, "visible"), (pyatspi.STATE_SHOWING, "showing"),
                            (pyatspi.STATE_EDITABLE, "editable"), (pyatspi.STATE_SELECTABLE, "selectable")):
            if s.contains(state):
                flags.append(word)
    try:
        x, y, w, h = a11y.extents(node)
        box = f"{w}x{h}+{x}+{y}"
    except Exception:
        box = "?"
    try:
        action = node.queryAction()
        actions = [action.getName(i) for i in range(action.nActions)]
    except Exception:
        actions = []
    desc = description_of(node)
    print(f"{'  ' * depth}{role_of(node)} {node.name!r} [{' '.join(flags)}] {box}"
          f"{' desc=' + repr(desc) if desc else ''}{' actions=' + repr(actions) if actions else ''}", file=out)
    for child in children_of(node):
        dump(child, depth + 1, out)


def toplevel_role(node):
    return role_of(a11y.toplevel_of(node))


def is_menu_button_shell(node):
    """A GtkMenuButton is a button node that never takes the focus itself:
    the button inside it (same name) does, and is audited on its own."""
    return (role_of(node) in ("push button", "toggle button")
            and any(role_of(c) in ("push button", "toggle button") and has(c, pyatspi.STATE_FOCUSABLE)
                    for c in children_of(node)))


def is_dialog_duplicate(node):
    """A message dialog keeps a hidden 0x0 copy of its response buttons."""
    if toplevel_role(node) not in ("dialog", "alert"):
        return False
    try:
        _, _, w, h = a11y.extents(node)
    except Exception:
        return False
    return w == 0 and h == 0


# Controls left out of the audit on purpose, each with why.
EXCEPTIONS = (
    (is_menu_button_shell, "menu button shell: its inner button takes the focus"),
    (is_dialog_duplicate, "hidden 0x0 copy of a message dialog's buttons"),
)


def page_of(node):
    """Where a node lies, for people: the outermost stack page it is in, named
    by its first real label ("page 'Set up the address'"), or the part of
    the frame around the pages; then the nearest named list or panel."""
    chain = []
    parent = node.parent
    while parent is not None and role_of(parent) != "application":
        chain.append(parent)
        parent = parent.parent
    pages = [n for n in chain if name_of(n) == "GtkStackPage"]
    if pages:
        outer = pages[-1]
        first = next((name_of(n) for n in walk(outer) if role_of(n) == "label"
                      and name_of(n) and not TYPE_NAME.match(name_of(n))), "?")
        where = f"page {first!r}"
    elif chain and role_of(chain[-1]) in ("dialog", "alert"):
        where = f"dialog {name_of(chain[-1])!r}"
    elif any(name_of(n) == "AdwWindowTitle" or role_of(n) == "filler" and name_of(n) == "AdwGizmo" for n in chain):
        where = "header bar"
    elif any(role_of(n) == "popup menu" or name_of(n) == "GtkPopover" for n in chain):
        where = "popover"
    else:
        where = "frame"
    container = next((n for n in chain if role_of(n) in ("list", "panel", "popup menu", "window")
                      and name_of(n) and not TYPE_NAME.match(name_of(n)) and name_of(n) != "GtkStackPage"), None)
    if container is not None:
        where += f" > {role_of(container)} {name_of(container)!r}"
    return where


def likely_widget(node):
    """The widget a node most likely is, from its role and its children."""
    role = role_of(node)
    kids = children_of(node)
    labels = [name_of(n) for n in walk(node, max_depth=4) if role_of(n) == "label" and name_of(n)
              and n is not node]
    tooltip = description_of(node)
    hint = f" (tooltip {tooltip!r})" if tooltip else ""
    if role in ("push button", "toggle button"):
        if any(role_of(c) in ("push button", "toggle button") for c in kids):
            return "GtkMenuButton" + hint
        if not labels:
            return f"icon-only Gtk{'Toggle' if role == 'toggle button' else ''}Button" + hint
        return f"button holding labels {labels!r}" + hint
    if role == "text":
        if any(name_of(n) == "AdwGizmo" for n in walk(node, max_depth=3)):
            return "AdwEntryRow"
        if has(node, pyatspi.STATE_MULTI_LINE):
            return "GtkTextView"
        return "GtkEntry/GtkText" + hint
    if role == "list item":
        return f"GtkListBoxRow holding labels {labels!r}"
    if role == "spin button":
        return "GtkSpinButton"
    return role


def is_real_name(name):
    return bool(name) and not TYPE_NAME.match(name)


def audit(root, audited):
    """The offenders under root: {(problem, role, name shown, where): widget}.
    Adds the stripped name of every control it looked at to `audited`."""
    offenders = {}
    for node in walk(root):
        role = role_of(node)
        if role not in CONTROL_ROLES:
            continue
        if any(test(node) for test, _ in EXCEPTIONS):
            continue
        name = name_of(node)
        audited.add(name)
        where = page_of(node)
        problems = []
        if not is_real_name(name):
            problems.append("no name")
        if not has(node, pyatspi.STATE_FOCUSABLE):
            problems.append("not focusable")
        for problem in problems:
            offenders[(problem, role, name, where)] = likely_widget(node)
    return offenders


def open_popovers(program):
    """Opens the sidebar's import popover (its controls are in the tree only
    while it is open) and returns a function that closes it again."""
    button = program.find("push button", "Import a pliv:// address",
                          match=lambda n: has(n, pyatspi.STATE_FOCUSABLE), what="the import menu button")
    program.do_action(button)
    wait_until("the import popover's entry", lambda: program.all("text", "Import a pliv:// address", root=program.app,
                                                                shown=False), 10.0, program.describe)

    def close():
        program.do_action(button)

    return close


def start(program_path, seeded, tmp):
    """Starts the program with a configuration directory of its own under tmp;
    with `seeded`, a stored seed makes it open on the sign-up page."""
    home = os.path.join(tmp, "home")
    config = os.path.join(tmp, "config")
    os.makedirs(home)
    os.makedirs(config)
    if seeded:
        directory = os.path.join(config, "lumetra")
        os.makedirs(directory, mode=0o700)
        key_file = os.path.join(directory, "lumetra.key")
        fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(os.urandom(32))
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=config)
    env.pop("GTK_A11Y", None)  # the accessibility tree is the whole point
    log_path = os.path.join(tmp, "program.log")
    with open(log_path, "w") as log:
        process = subprocess.Popen([os.path.abspath(program_path)], env=env, stdout=log,
                                   stderr=subprocess.STDOUT, cwd=tmp)
    return a11y.Program(process, "lumetra", log_path)


def stop(program):
    a11y.end_process(program.process)


def audit_run(program_path, run, seeded, show_tree):
    """Starts the program once and returns its offenders (popover included)."""
    tmp = tempfile.mkdtemp(prefix=f"lumetra-audit-{run}-")
    program = start(program_path, seeded, tmp)
    try:
        program.attach()
        if seeded:
            program.label(r"^Set up the address$")
        else:
            program.find("push button", "Create an identity")
        audited = set()
        offenders = audit(program.app, audited)
        if show_tree:
            print(f"==== {run}")
            dump(program.app)
        close = open_popovers(program)
        offenders.update(audit(program.app, audited))
        if show_tree:
            print(f"==== {run}, the import popover open")
            dump(program.app)
        close()
        program.check_running()
        # A walk that sees too little (the tree not built yet, pages missing)
        # would pass on nothing: a few controls from each page must be seen.
        missing = sorted(SEEN_IN_EVERY_RUN - audited)
        if missing:
            raise Failure(f"the {run} walk did not reach the controls {missing!r}; it saw {sorted(audited)!r}")
        print(f"audit: {run}: {len(audited)} distinct control names looked at", flush=True)
        return offenders
    except Exception:
        print(program.log_tail(), file=sys.stderr)
        raise
    finally:
        stop(program)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--dump", action="store_true", help="print the whole tree of each run")
    args = parser.parse_args()

    found = {}  # (problem, role, name, where) -> (widget, runs)
    try:
        for run, seeded in (("fresh", False), ("seeded", True)):
            print(f"audit: {run} start", flush=True)
            for key, widget in audit_run(args.program, run, seeded, args.dump).items():
                found.setdefault(key, (widget, []))[1].append(run)
    except Failure as failure:
        print(f"audit FAILED: {failure}", file=sys.stderr)
        return 1
    except Exception:
        traceback.print_exc()
        return 1

    for test, reason in EXCEPTIONS:
        print(f"audit: left out: {reason}")
    known = {(problem, role, where) for problem, role, where in KNOWN_UNNAMED}
    new, allowed = [], []
    for (problem, role, name, where), (widget, runs) in sorted(found.items()):
        line = f"{problem}: {role} {name!r} on {where}, likely {widget} [{', '.join(runs)}]"
        (allowed if (problem, role, where) in known else new).append(line)
    seen = {(problem, role, where) for problem, role, _, where in found}
    stale = sorted(known - seen)

    if allowed:
        print("audit: known offenders (KNOWN_UNNAMED), still to be mended:\n  " + "\n  ".join(allowed))
    if stale:
        print("audit: mended, remove from KNOWN_UNNAMED:\n  " + "\n  ".join(map(repr, stale)), file=sys.stderr)
    if new:
        print("audit FAILED: controls without a real name or out of keyboard reach:\n  " + "\n  ".join(new),
              file=sys.stderr)
    if new or stale:
        return 1
    print(f"audit: passed ({len(allowed)} known offenders left)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
