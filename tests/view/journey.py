#!/usr/bin/python3
"""A new user's first session, driven through the accessibility tree.

Starts the stand-in mail server and the real program (with HOME and
XDG_CONFIG_HOME in a fresh temporary directory) and goes the way a new user
goes: create an identity, save it, register at the server with its published
key, write to oneself, fetch, open the message, reply, accept the request,
rotate the identity through its confirmation dialog, export a backup, show
the own address as a QR code (read back from the screen), close the window.

CTest runs it as view_journey. By hand, on a display and session bus of its
own and with Debian's /usr/bin/python3 (which owns python3-pyatspi):

    tests/view/on_display /usr/bin/python3 tests/view/journey.py \
        --program BUILD/src/view/lumetra --server BUILD/tests/view/lumetra_stand_in_server

With LUMETRA_SCREENSHOTS=DIR it writes onboarding.png, mail.png,
compose.png and settings.png of the run into DIR (docs/screenshots holds the
ones the README shows).
"""

import base64
import json
import os
import re
import stat
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y  # noqa: E402
from a11y import Failure, role_of, name_of, text_of, walk, wait_until  # noqa: E402

# Network steps run against a server on loopback; the program's own network
# timeout is 30 seconds.
NETWORK = 40.0

SUBJECT = "Hello from the journey"
BODY = "A first sealed message, to myself."
REPLY_BODY = "And a reply to it."


def unb32(text):
    text = text.strip().upper()
    return base64.b32decode(text + "=" * (-len(text) % 8))


multi_line = a11y.multi_line


class Journey:
    def __init__(self, program, port, server_key, config, shots, tmp):
        self.p = program
        self.tmp = tmp
        self.port = port
        self.server_key = server_key
        self.dir = os.path.join(config, "lumetra")
        self.shots = shots
        self.address = f"alice@127.0.0.1:{port}"
        self.unnamed = set()

    def step(self, title):
        print(f"journey: {title}", flush=True)

    def shot(self, name):
        if self.shots:
            path = os.path.join(self.shots, name)
            self.p.screenshot(path)
            print(f"journey: screenshot {path}", flush=True)

    def note(self, pattern, timeout=10.0):
        """Waits for the note line (a shown label) to match the regex."""
        return self.p.label(pattern, timeout)

    def named(self):
        """The own address as a note names it, as a regex: isolated between
        U+2068 and U+2069, so that its direction cannot reorder the line."""
        return "\u2068" + re.escape(self.address) + "\u2069"

    # The compose page's text nodes: To and Subject are AdwEntryRows named by
    # their titles; a header line is a single-line entry; the body is a
    # multi-line text view.
    def header_entries(self):
        return [n for n in self.p.all("text")
                if name_of(n) not in ("To", "Subject") and not multi_line(n)]

    def compose_body(self):
        return self.p.find("text", match=multi_line, what="compose body")

    def type_body(self, node, text):
        try:
            self.p.set_text(node, text)
        except (NotImplementedError, AttributeError, Failure):
            node.queryComponent().grabFocus()
            a11y.Atspi.generate_keyboard_event(0, text, a11y.Atspi.KeySynthType.STRING)
            wait_until("the typed body", lambda: text_of(node) == text, 5.0)

    def check_sidebar_open(self):
        """The sidebar has its width on every page, the onboarding and sign-up
        pages included (before the mail page was ever shown): its rows are on
        screen without dragging the split open."""
        try:
            inbox = self.p.row("Inbox", timeout=5.0)
        except Failure:
            raise Failure("the sidebar is folded: its Inbox row is not on screen")
        _, _, width, _ = a11y.extents(inbox)
        if width < 100:
            raise Failure(f"the sidebar is folded to {width} px")

    CONTROLS = {"push button", "toggle button", "check box", "radio button", "text", "spin button", "link",
                "combo box", "slider", "menu item"}

    def look_for_unnamed_controls(self):
        """Every control should have a name in the accessibility tree; one named
        only by its toolkit type ("GtkButton") has none. Collected along the way
        and reported at the end."""
        for node in walk(self.p.main_window()):
            if role_of(node) in self.CONTROLS:
                name = name_of(node)
                if not name or re.fullmatch(r"(Gtk|Adw)[A-Za-z]+", name):
                    inside = [name_of(c) for c in walk(node, max_depth=4) if role_of(c) == "label" and name_of(c)]
                    self.unnamed.add(f"{role_of(node)} {name!r} holding {inside!r}")

    def read_qr_codes(self):
        """Every QR code on the whole screen, decoded (zbarimg)."""
        shot = os.path.join(self.tmp, "screen.png")
        subprocess.run(["import", "-window", "root", shot], check=True)
        out = subprocess.run(["zbarimg", "--quiet", "--raw", shot], capture_output=True, text=True).stdout
        return out.splitlines()

    def run(self):
        p = self.p

        self.step("start: the onboarding page")
        p.attach()
        p.find("push button", "Create an identity")
        p.find("push button", "Restore from a seed")
        p.label(r"^plivmail: one seed, sealed mail, five operations$")
        self.shot("onboarding.png")
        self.look_for_unnamed_controls()

        self.step("create an identity")
        p.press("Create an identity")
        p.label(r"^Write this seed down$")
        seed = p.label(r"^[a-z2-7]{52}$")
        self.note(r"^Identity created\. Write the seed down; it is the only secret\.$")
        key_file = os.path.join(self.dir, "lumetra.key")
        with open(key_file, "rb") as f:
            stored = f.read()
        if stored != unb32(seed):
            raise Failure(f"the key file does not hold the seed shown ({len(stored)} bytes)")
        mode = stat.S_IMODE(os.stat(key_file).st_mode)
        if mode != 0o600:
            raise Failure(f"the key file has mode {mode:o}, not 600")
        dir_mode = stat.S_IMODE(os.stat(self.dir).st_mode)
        if dir_mode != 0o700:
            raise Failure(f"the configuration directory has mode {dir_mode:o}, not 700")

        self.step("save it: the sign-up page")
        p.press("I saved it")
        p.label(r"^Set up the address$")
        p.find("push button", "Back")  # reached through onboarding: Back is offered
        self.check_sidebar_open()  # usable from the sign-up page

        self.step("register with the operator's published key")
        p.type_into("User", "alice")
        p.type_into("Host", f"127.0.0.1:{self.port}")
        p.type_into("Server key", self.server_key)
        p.press("Register")
        self.note(r"^registered$", NETWORK)
        p.label("^" + re.escape(self.address) + "$", NETWORK)  # the sidebar, after the refresh

        self.step("the empty inbox")
        self.check_sidebar_open()
        p.click(p.row("Inbox"))
        p.label(r"^Inbox is empty$")

        self.step("write to oneself, with one extra header line")
        p.press("Write")
        p.type_into("To", self.address)
        p.type_into("Subject", SUBJECT)
        p.press("+ header")
        header = wait_until("a header line entry", lambda: self.header_entries(), 10.0, p.describe)[0]
        p.set_text(header, "X-Mood: sunny")
        self.type_body(self.compose_body(), BODY)
        self.shot("compose.png")
        p.press("Send")
        self.note(r"^sent to " + self.named() + r" \(\d+ bytes\)", NETWORK)

        self.step("fetch: the message arrives as a request")
        p.press("Fetch")
        self.note(r"^1 fetched, 1 stored$", NETWORK)
        p.click(p.row("Requests"))

        self.step("open the message")
        p.click(p.row(SUBJECT))
        meta = self.note(r"^from .* · \d{4}-\d\d-\d\d \d\d:\d\d UTC · id [0-9a-f]{8}…")
        # Received names arrive in lower case; the value isolated.
        p.find("text", match=lambda n: text_of(n) == "x-mood: \u2068sunny\u2069", what="the sender's field")
        p.find("text", match=lambda n: text_of(n) == BODY, what="the message body")
        for button in ("Reply", "Accept", "Block", "Delete"):
            p.find("push button", button)
        print(f"journey: meta line {meta!r}", flush=True)
        self.shot("mail.png")
        self.look_for_unnamed_controls()

        self.step("reply, copying the sender's fields")
        p.press("Reply")
        dialog = p.dialog("Carry the sender's fields into the reply?")
        p.press("Copy Fields", root=dialog)
        p.find("push button", "Reply")  # the compose's send button reads Reply
        subject = p.find("text", "Subject")
        wait_until("the reply subject", lambda: text_of(subject) == "Re: " + SUBJECT, 5.0, p.describe)
        to = p.find("text", "To")
        reply_to = "pliv://" + self.address + "/"
        wait_until("the reply recipient", lambda: text_of(to).startswith(reply_to), 5.0, p.describe)
        wait_until("the copied field", lambda: [text_of(e) for e in self.header_entries()] == ["x-mood: sunny"],
                   5.0, p.describe)
        self.type_body(self.compose_body(), REPLY_BODY)
        p.press("Reply")
        self.note(r"^sent to " + self.named() + r" \(\d+ bytes\)", NETWORK)

        self.step("accept the request")
        p.press("Accept", timeout=NETWORK)
        self.note(r"^accepted " + self.named() + "$", NETWORK)
        p.label(r"^accepted$", NETWORK)  # the contact's status word in the sidebar

        self.step("fetch the reply: sent before the acceptance, it is a request too")
        p.press("Fetch")
        self.note(r"^1 fetched, 1 stored$", NETWORK)
        p.row("Re: " + SUBJECT, timeout=NETWORK)

        self.step("settings: identity and the pinned server key")
        p.click(p.row("Settings"))
        p.label(r"^Rotations$")
        p.label("^" + re.escape(f"127.0.0.1:{self.port}") + "$", NETWORK)

        self.step("rotate: cancel once, then confirm")
        p.press("Rotate")
        dialog = p.dialog("Rotate the identity?")
        p.press("Cancel", root=dialog)
        p.no_dialog()
        p.press("Rotate")
        dialog = p.dialog("Rotate the identity?")
        p.press("Rotate", root=dialog)
        self.note(r"^rotated to index 1; new key [a-z2-7]{12}…$", NETWORK)
        p.no_dialog()

        self.step("export a backup")
        p.press("Export")
        written = self.note(r"^backup written to .*lumetra-backup-\d+\.gpliv$", NETWORK)
        path = written.removeprefix("backup written to ")
        if os.path.dirname(os.path.abspath(path)) != os.path.abspath(self.dir):
            raise Failure(f"the backup was written outside the configuration directory: {path}")
        with open(path) as f:
            container = json.load(f)
        if container.get("gplivExport") != 2 or "ciphertext" not in container:
            raise Failure(f"the backup file is no gpliv container: {sorted(container)}")
        # The backup text is shown for copying, below the fold of the page.
        wait_until("the backup text on the settings page",
                   lambda: p.all("label", re.compile(r'^\{\s*"'), match=lambda n: '"gplivExport"' in text_of(n),
                                 shown=False), 10.0, p.describe)
        self.shot("settings.png")
        self.look_for_unnamed_controls()

        self.step("the own address as a QR code, read back from the screen")
        p.click(p.find("push button", match=lambda n: any(role_of(c) == "label" and name_of(c) == "you"
                                                           for c in walk(n, max_depth=4)),
                       what="the identity button"))
        uri = p.find("text", match=lambda n: text_of(n).startswith("key "), what="the own key text")
        wanted = wait_until("the own address in the key text",
                            lambda: next((line for line in text_of(uri).splitlines()
                                          if line.startswith("pliv://" + self.address + "/")), None), 10.0, p.describe)
        qr = p.find(re.compile("^(push|toggle) button$"), "Show the address as a QR code")
        p.do_action(qr)
        decoded = wait_until("a QR code on the screen that reads " + wanted,
                             lambda: wanted if wanted in self.read_qr_codes() else None, 10.0,
                             lambda: f"codes read: {self.read_qr_codes()!r}")
        print(f"journey: the QR code reads {decoded}", flush=True)
        self.look_for_unnamed_controls()

        self.step("close the window: the program ends with status 0")
        p.press("Close")
        code = a11y.wait_for_exit(p.process, 15.0)
        if code is None:
            raise Failure("the program did not end within 15 s (of a quiet machine) of closing its window")
        if code != 0:
            raise Failure(f"the program ended with status {code}\n{p.log_tail()}")
        if self.unnamed:
            print("journey: WARNING: controls without a name in the accessibility tree:\n  " +
                  "\n  ".join(sorted(self.unnamed)), file=sys.stderr)
        self.step("done")


def main():
    args = a11y.server_test_arguments(__doc__)

    shots = os.environ.get("LUMETRA_SCREENSHOTS")
    if shots:
        os.makedirs(shots, exist_ok=True)
    tmp, config, env = a11y.test_home("journey")
    server, port, server_key = a11y.start_server(os.path.abspath(args.server))
    try:
        program = a11y.start_program(args.program, env, tmp)
    except OSError:
        server.terminate()
        raise
    journey = Journey(program, port, server_key, config, shots, tmp)
    return a11y.run_test("journey", journey.run, program, tmp, args.keep, [server], complaints_fail=False)


if __name__ == "__main__":
    sys.exit(main())
