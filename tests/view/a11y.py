"""Driving a GTK 4 program through the accessibility tree (AT-SPI).

Small helpers over pyatspi for the journey test, shaped by how GTK 4.8 shows
its widgets there:

- pages of a GtkStack that are not shown stay in the tree with the same
  states and stale positions, so "shown" is decided by hit-testing: a node is
  shown when the window reports it (or one of its children) at its centre;
- buttons whose child is an AdwButtonContent are named with a leading space,
  so names are compared stripped;
- list rows have no action: they are activated with a synthesized click at
  their position (the window sits at 0,0 without a window manager);
- a message dialog is a window of its own, of role "dialog" (or "alert").

Every wait polls with a deadline and fails with a message that says what it
waited for and what the window showed at that moment. Deadlines are given in
seconds of a quiet machine and stretch with the machine's load (slowness()),
so that a test that passes alone also passes while a build runs beside it.
"""

import argparse
import errno
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402
import pyatspi  # noqa: E402

POLL = 0.1

# Without a compositor GTK draws its client-side frame inside the X window with
# a margin of this many pixels for the resize border; accessible positions
# (window coordinates) start inside it, and the window itself sits at 0,0.
FRAME_MARGIN = 5


class Failure(AssertionError):
    pass


def _runnable_tasks():
    """The number of tasks running or ready to run at this moment."""
    try:
        with open("/proc/stat") as f:
            for line in f:
                if line.startswith("procs_running "):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def slowness():
    """How many times longer than on a quiet machine a step may take now: the
    tasks waiting for a core per core (the larger of the present count and the
    one-minute load average), at least 1; LUMETRA_TEST_SLOWNESS multiplies it
    for machines that are slow for other reasons (emulators, valgrind)."""
    cores = os.cpu_count() or 1
    load = max(_runnable_tasks(), os.getloadavg()[0])
    try:
        extra = float(os.environ.get("LUMETRA_TEST_SLOWNESS") or 1)
    except ValueError:
        extra = 1.0
    return max(1.0, load / cores) * max(1.0, extra)


def report_complaints(log_path, name):
    """Prints the toolkit's criticals and warnings from the program's log,
    faults of the window even when nothing shows; whether there were any."""
    with open(log_path, errors="replace") as f:
        complaints = [line.strip() for line in f if "-CRITICAL" in line or "-WARNING" in line]
    if complaints:
        print(f"{name}: the program complained:\n  " + "\n  ".join(complaints), file=sys.stderr)
    return bool(complaints)


def clean_up(tmp, ok, keep, name):
    """Removes a test's files once it passed, unless they are to be kept."""
    if ok and not keep:
        shutil.rmtree(tmp, ignore_errors=True)
    else:
        print(f"{name}: files kept in {tmp}", file=sys.stderr)


def wait_until(what, probe, timeout=10.0, context=None):
    """Polls probe() until it returns something truthy and returns that.
    Fails once `timeout` seconds of a quiet machine have passed, naming
    `what`; context() adds detail. Each poll's share of the time counts
    divided by the machine's slowness at that moment."""
    started = last = time.monotonic()
    spent = 0.0
    last_error = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except Failure:
            raise
        except Exception as error:  # the tree changes under us while we walk it
            last_error = error
        now = time.monotonic()
        spent += (now - last) / slowness()
        last = now
        if spent > timeout:
            detail = ""
            if context:
                try:
                    detail = "\n" + context()
                except Exception as error:
                    detail = f"\n(no context: {error})"
            if last_error:
                detail += f"\nlast error while probing: {last_error!r}"
            raise Failure(f"timed out after {timeout:.0f} s ({now - started:.0f} s on this machine as loaded)"
                          f" waiting for {what}{detail}")
        time.sleep(POLL)


def wait_for_exit(process, timeout):
    """The exit status of the process, once it has ended; None when it still
    runs after `timeout` seconds of a quiet machine."""
    try:
        wait_until("the process to end", lambda: process.poll() is not None, timeout)
    except Failure:
        return None
    return process.returncode


def start_server(path, *options):
    """Starts the stand-in mail server (with its options); returns (process,
    port, base32 key). Its standard output stays a pipe for what it reports
    later."""
    server = subprocess.Popen([path, *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = b""
    deadline = time.monotonic() + 10 * slowness()
    while out.count(b"\n") < 2:
        if time.monotonic() > deadline or server.poll() is not None:
            server.kill()
            raise Failure(f"the stand-in server did not start: {out!r} {server.stderr.read()!r}")
        ready, _, _ = select.select([server.stdout], [], [], 0.2)
        if ready:
            out += os.read(server.stdout.fileno(), 4096)
    port_line, key_line = out.decode().splitlines()[:2]
    return server, int(port_line.removeprefix("port ")), key_line.removeprefix("key ")


def program_test_arguments(doc, server=False, fill=False):
    """The command line of a test that drives the program: --program and
    --keep, --server (the stand-in server) when it needs one, and --fill
    (lumetra_fill_config) when it starts on a filled configuration."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--program", required=True)
    if server:
        parser.add_argument("--server", required=True)
    if fill:
        parser.add_argument("--fill", required=True, help="the lumetra_fill_config program")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    return parser.parse_args()


def server_test_arguments(doc):
    """The command line of a test that drives the program against the
    stand-in server: --program, --server and --keep."""
    return program_test_arguments(doc, server=True)


def test_home(name):
    """A new temporary directory for a test with a home and a configuration
    directory in it; returns it, the configuration directory and the
    program's environment over the two."""
    tmp = tempfile.mkdtemp(prefix=f"lumetra-{name}-")
    home, config = os.path.join(tmp, "home"), os.path.join(tmp, "config")
    os.makedirs(home)
    os.makedirs(config)
    return tmp, config, dict(os.environ, HOME=home, XDG_CONFIG_HOME=config)


def held_at(pipe, program=None):
    """A writer of the named pipe through which the program's test build
    (lumetra_held) holds a step, once the program has opened it: it is held
    there then, until a byte is written. None before; fails when the
    program has ended."""
    if program is not None:
        program.check_running()
    try:
        return os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as error:
        if error.errno == errno.ENXIO:  # no reader yet
            return None
        raise


def held_test_arguments(doc, name, what):
    """The command line of a test that runs the program's test build: --program
    (the program itself), --held (lumetra_held), --keep, and --`name` (`what`)."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--held", required=True, help="the program's test build, lumetra_held")
    parser.add_argument(f"--{name}", required=True, help=what)
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    return parser.parse_args()


def start_program(path, env, tmp, log_name="program.log"):
    """Starts the program in the test's directory, its output going to a log
    there, with the accessibility tree on; returns it as a Program."""
    env = dict(env)
    env.pop("GTK_A11Y", None)  # the accessibility tree is how the window is driven
    log_path = os.path.join(tmp, log_name)
    with open(log_path, "w") as log:
        process = subprocess.Popen([os.path.abspath(path)], env=env, stdout=log, stderr=subprocess.STDOUT, cwd=tmp)
    return Program(process, "lumetra", log_path)


def end_process(proc):
    """Ends a process that still runs: asked first, then killed."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run_test(name, run, program, tmp, keep, others=(), complaints_fail=True):
    """Runs the test's steps, run(), and reports how they went: a failure
    with a screenshot of the whole screen kept beside the files, the
    program's complaints (a failure too unless complaints_fail is False).
    Ends the program and the other processes (a list, read at the end) that
    still run, and cleans up. Returns the test's exit status."""
    ok = False
    try:
        run()
        ok = True
    except Exception as failure:
        if isinstance(failure, Failure):
            print(f"{name} FAILED: {failure}", file=sys.stderr)
        else:
            traceback.print_exc()
            print(program.log_tail(), file=sys.stderr)
        try:
            subprocess.run(["import", "-window", "root", os.path.join(tmp, "failure.png")], check=True)
            print(f"{name}: screenshot of the failure in {tmp}/failure.png", file=sys.stderr)
        except Exception:
            pass
    finally:
        if report_complaints(program.log_path, name) and complaints_fail:
            ok = False
        for proc in (program.process, *others):
            if proc is not None:
                end_process(proc)
        clean_up(tmp, ok, keep, name)
    return 0 if ok else 1


def allow_slow_answers():
    """AT-SPI gives up on a call that a program does not answer within
    800 ms (15 s while it starts): far too little for a program built with
    sanitizers on a loaded machine, whose window would then seem to vanish
    from the tree. Calls wait long instead; the waits above bound the test."""
    factor = slowness()
    Atspi.set_timeout(int(30000 * factor), int(120000 * factor))


def name_of(node):
    try:
        return (node.name or "").strip()
    except Exception:
        return ""


def unmarked(text):
    """A label's text without the marks around a stranger's text in a list
    row: the row's direction mark and the isolate (U+2068 ... U+2069)."""
    return text.strip("\u200e\u200f\u2068\u2069")


def role_of(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


def children_of(node):
    try:
        return [c for c in node if c is not None]
    except Exception:
        return []


def walk(node, depth=0, max_depth=60):
    yield node
    if depth >= max_depth:
        return
    for child in children_of(node):
        yield from walk(child, depth + 1, max_depth)


def multi_line(node):
    """Whether the node is a multi-line text (a text view, such as the
    compose body)."""
    try:
        return node.getState().contains(pyatspi.STATE_MULTI_LINE)
    except Exception:
        return False


def text_of(node):
    """The whole text of a node with the Text interface ("" otherwise).
    getText(0, -1) returns "" in GTK 4.8: read up to characterCount."""
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except Exception:
        return name_of(node)


def extents(node):
    e = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    return e.x, e.y, e.width, e.height


def toplevel_of(node):
    while True:
        parent = node.parent
        if parent is None or role_of(parent) == "application":
            return node
        node = parent


def reported_at(component, px, py, node):
    """Whether the component reports the node, or one of its descendants, at
    the point (window coordinates)."""
    try:
        hit = component.getAccessibleAtPoint(px, py, pyatspi.WINDOW_COORDS)
    except Exception:
        return False
    for _ in range(40):
        if hit is None:
            return False
        if hit == node:
            return True
        hit = hit.parent
    return False


def hit_tested(node):
    """Whether the node's toplevel reports the node (or a descendant) at its
    centre or just inside its left edge."""
    try:
        x, y, w, h = extents(node)
    except Exception:
        return False
    if w <= 0 or h <= 0:
        return False
    component = toplevel_of(node).queryComponent()
    points = ((x + w // 2, y + h // 2), (x + min(4, w // 2), y + h // 2), (x + min(4, w // 2), y + min(4, h // 2)))
    return any(reported_at(component, px, py, node) for px, py in points)


def is_shown(node):
    """Whether the node is on screen. Hit-testing decides where it can; the
    text part of an entry is not in the tree, so a hit there reports nothing:
    such a node counts as shown when it has a size and every stack page it
    lies in is the shown one (the page's content answers the hit test)."""
    if hit_tested(node):
        return True
    try:
        x, y, w, h = extents(node)
        _, _, top_w, top_h = extents(toplevel_of(node))
    except Exception:
        return False
    if w <= 0 or h <= 0 or not (0 <= x + w // 2 < top_w and 0 <= y + h // 2 < top_h):
        return False
    child, parent = node, node.parent
    while parent is not None and role_of(parent) != "application":
        if name_of(parent) == "GtkStackPage" and not hit_tested(child):
            return False
        child, parent = parent, parent.parent
    return True


def walk_shown(node, depth=0, max_depth=60):
    """Like walk, but skips the pages of a stack that are not shown (most of
    the tree: they stay in it with their stale positions)."""
    yield node
    if depth >= max_depth:
        return
    for child in children_of(node):
        if name_of(child) == "GtkStackPage" and not any(hit_tested(c) for c in children_of(child)):
            continue
        yield from walk_shown(child, depth + 1, max_depth)


class Program:
    """One running program, seen through the accessibility registry."""

    def __init__(self, process, window_title, log_path=None):
        self.process = process
        self.window_title = window_title
        self.log_path = log_path
        self.app = None

    # ---- finding the program and its windows ----

    def attach(self, timeout=30.0, own_process=False):
        """Finds the program's window; with own_process, only among the
        windows of this program's process (another program with the same
        window title runs beside it)."""
        allow_slow_answers()

        def probe():
            self.check_running()
            desktop = pyatspi.Registry.getDesktop(0)
            for app in children_of(desktop):
                if own_process and app.get_process_id() != self.process.pid:
                    continue
                for win in children_of(app):
                    if role_of(win) == "frame" and name_of(win) == self.window_title:
                        self.app = app
                        return app
            return None

        return wait_until(f"the window {self.window_title!r} in the accessibility tree", probe, timeout,
                          self.log_tail)

    def check_running(self):
        code = self.process.poll()
        if code is not None:
            raise Failure(f"the program exited with status {code}\n{self.log_tail()}")

    def ended(self, timeout, after="closing its window"):
        """The program's exit status once it has ended; fails when it still
        runs `timeout` seconds of a quiet machine after what is named."""
        code = wait_for_exit(self.process, timeout)
        if code is None:
            raise Failure(f"the program did not end within {timeout:.0f} s of {after}\n{self.log_tail()}")
        return code

    def log_tail(self, lines=30):
        if not self.log_path or not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, errors="replace") as f:
            tail = f.read().splitlines()[-lines:]
        return "program output (last lines):\n  " + "\n  ".join(tail) if tail else ""

    def expose_whole_tree(self):
        """Reads every node of the main window once. GTK 4.8 hit-tests only
        among nodes that a client has read: the widgets of a stack page that
        was hidden whenever the tree was walked (walk_shown skips those) are
        never reported at a point, and so never count as shown, until they
        have been read."""
        for _ in walk(self.main_window()):
            pass

    def main_window(self, timeout=10.0):
        """The program's main window. A call into the tree that fails reads as
        an empty list of windows: the window counts as gone only when it stays
        out of the tree for `timeout` seconds."""

        def probe():
            self.check_running()
            for win in children_of(self.app):
                if role_of(win) == "frame" and name_of(win) == self.window_title:
                    return win
            return None

        return wait_until(f"the window {self.window_title!r} in the tree", probe, timeout, self.log_tail)

    def dialogs(self):
        return [w for w in children_of(self.app) if role_of(w) in ("dialog", "alert")]

    # ---- looking things up ----

    def all(self, role=None, name=None, root=None, match=None, shown=True):
        """Nodes of the role whose stripped name equals `name` (or matches the
        compiled regex `name`, or satisfies match(node)), shown ones only
        unless shown is False."""
        root = root or self.main_window()
        found = []
        for node in (walk_shown if shown else walk)(root):
            if role and not (role.search(role_of(node)) if isinstance(role, re.Pattern) else role_of(node) == role):
                continue
            if name is not None:
                n = name_of(node)
                if isinstance(name, re.Pattern):
                    if not name.search(n):
                        continue
                elif n != name and n != f"{name} {name}":
                    # (libadwaita 1.2 names a message dialog's response
                    # buttons by their label twice)
                    continue
            if match and not match(node):
                continue
            if shown and not is_shown(node):
                continue
            found.append(node)
        return found

    def find(self, role, name=None, root=None, match=None, timeout=10.0, what=None):
        what = what or (f"{role.pattern if isinstance(role, re.Pattern) else role} "
                        f"{name.pattern if isinstance(name, re.Pattern) else name!r}")

        def probe():
            self.check_running()
            nodes = self.all(role, name, root() if callable(root) else root, match)
            return nodes[0] if nodes else None

        return wait_until(f"a shown {what}", probe, timeout, self.describe)

    def label(self, pattern, timeout=10.0):
        """A shown label whose text matches the regex; returns its text."""
        regex = re.compile(pattern)
        node = self.find("label", regex, timeout=timeout, what=f"label matching {pattern!r}")
        return text_of(node)

    def dialog(self, heading, timeout=10.0):
        def probe():
            self.check_running()
            for d in self.dialogs():
                if name_of(d) == heading:
                    return d
            return None

        return wait_until(f"the dialog {heading!r}", probe, timeout, self.describe)

    def no_dialog(self, timeout=10.0):
        def probe():
            return all(not is_shown_window(d) for d in self.dialogs())

        wait_until("every dialog to close", probe, timeout, self.describe)

    # ---- acting ----

    def press(self, name, root=None, timeout=10.0):
        """Clicks the shown push button with this (stripped) name."""
        button = self.find("push button", name, root=root, timeout=timeout)
        self.do_action(button)
        return button

    def do_action(self, node):
        try:
            action = node.queryAction()
            names = [action.getName(i) for i in range(action.nActions)]
        except Exception:
            names = []
        if not names:  # a menu button, for one, offers no action: click it
            self.click(node)
            return
        index = names.index("click") if "click" in names else 0
        if not action.doAction(index):
            raise Failure(f"the action {names[index]!r} of {role_of(node)} {name_of(node)!r} failed")

    def click(self, node):
        """A synthesized left click at the node's centre (without a window
        manager the window sits at 0,0 of the screen)."""
        x, y, w, h = extents(node)
        Atspi.generate_mouse_event(FRAME_MARGIN + x + w // 2, FRAME_MARGIN + y + h // 2, "b1c")

    def drag(self, x1, y1, x2, y2):
        """A synthesized left-button drag between two points (window coordinates)."""
        x1, y1, x2, y2 = (v + FRAME_MARGIN for v in (x1, y1, x2, y2))
        Atspi.generate_mouse_event(x1, y1, "abs")
        Atspi.generate_mouse_event(x1, y1, "b1p")
        for i in range(1, 11):
            Atspi.generate_mouse_event(x1 + (x2 - x1) * i // 10, y1 + (y2 - y1) * i // 10, "abs")
            time.sleep(0.02)
        Atspi.generate_mouse_event(x2, y2, "b1r")

    def type_into(self, title, text, root=None):
        """Writes the whole text of the shown entry (AdwEntryRow: role text,
        named by its title)."""
        entry = self.find("text", title, root=root)
        self.set_text(entry, text)
        return entry

    def set_text(self, node, text):
        node.queryEditableText().setTextContents(text)
        wait_until(f"the text {text!r} in {name_of(node) or role_of(node)}", lambda: text_of(node) == text, 5.0)

    def row(self, label, root=None, timeout=10.0):
        """The shown list row that holds a label with this text (a message row
        shows its subject isolated, between U+2068 and U+2069, after a mark of
        the row's direction)."""

        def holds(node):
            return any(role_of(n) == "label" and unmarked(name_of(n)) == label for n in walk(node, max_depth=6))

        return self.find("list item", None, root=root, match=holds, timeout=timeout, what=f"row {label!r}")

    # ---- steps several tests share ----

    def sign_up(self, user, port, server_key, timeout):
        """Creates an identity and registers the user at the stand-in server
        on 127.0.0.1, pinning its key; waits for the note "registered"."""
        self.press("Create an identity")
        self.press("I saved it")
        self.type_into("User", user)
        self.type_into("Host", f"127.0.0.1:{port}")
        self.type_into("Server key", server_key)
        self.press("Register")
        self.label(r"^registered$", timeout)

    def set_network_timeout(self, seconds):
        """Sets the network timeout on the Settings page, which it opens."""
        self.expose_whole_tree()
        self.click(self.row("Settings"))
        self.label(r"^Rotations$")
        spin = self.find("spin button", "Timeout")
        spin.queryValue().currentValue = seconds
        wait_until("the timeout to take the value", lambda: spin.queryValue().currentValue == seconds, 10.0,
                   self.describe)

    # ---- reporting ----

    def shown_labels(self, root=None):
        root = root or self.main_window()
        return [text_of(n) for n in self.all("label", root=root)]

    def describe(self):
        try:
            labels = [t for t in self.shown_labels() if t]
            buttons = [name_of(b) for b in self.all("push button")]
            dialogs = []
            for d in self.dialogs():
                buttons_in = [(name_of(b), extents(b), hit_tested(b)) for b in walk(d) if role_of(b) == "push button"]
                dialogs.append((name_of(d), extents(d), buttons_in))
        except Exception as error:
            return f"(the window could not be read: {error!r})\n{self.log_tail()}"
        return ("shown labels: " + repr(labels) + "\nshown buttons: " + repr(buttons) +
                ("\ndialogs: " + repr(dialogs) if dialogs else "") + "\n" + self.log_tail())

    def screenshot(self, path):
        """The main window's area of the screen as a PNG (ImageMagick)."""
        _, _, w, h = extents(self.main_window())
        crop = f"{w}x{h}+{FRAME_MARGIN}+{FRAME_MARGIN}"
        subprocess.run(["import", "-window", "root", "-crop", crop, "+repage", path], check=True)


def is_shown_window(win):
    try:
        _, _, w, h = extents(win)
        states = win.getState()
        return w > 0 and h > 0 and states.contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False
