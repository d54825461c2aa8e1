#!/usr/bin/python3
"""A start on a configuration directory that another process owns, then a
first start beside an unusable lumetra.lock.

The test holds the directory's lock itself (an flock on the directory, as a
running program holds it), then removes every file of the directory (a
lumetra.lock of an earlier version among them), and starts the real program
on that directory, on a session bus of its own, so that the program is the
primary instance and finds the lock held as it would with no shared bus. The
program must say on standard error and in a small window that it is already
running with that directory, create and write nothing there (no store, no
lock file), and end with a status other than 0 once its window is closed.

Then the test lets the directory go and puts a directory where lumetra.lock
was: a start must show its window all the same, leave that lumetra.lock as
it is, and end with status 0 once its window is closed.

CTest runs it as view_second_start. By hand, on a display and session bus of
its own and with Debian's /usr/bin/python3 (which owns python3-pyatspi):

    tests/view/on_display /usr/bin/python3 tests/view/second_start.py --program BUILD/src/view/lumetra
"""

import fcntl
import hashlib
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y  # noqa: E402
from a11y import Failure  # noqa: E402

START_LIMIT = 90.0
EXIT_LIMIT = 60.0

ALREADY_RUNNING = "Lumetra is already running with the configuration directory"


def files_of(directory):
    """The directory and every entry under it: its kind, size, mode, times
    and a digest of its bytes, so that any change shows."""
    st = os.lstat(directory)
    found = {".": (st.st_mode, st.st_mtime_ns, st.st_ctime_ns)}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            digest = ""
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            found[os.path.relpath(path, directory)] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_ctime_ns,
                                                       digest)
    return found


def refused_start(program, config_dir, before):
    print("second_start: the program tells that the directory is in use", flush=True)
    program.attach(START_LIMIT)
    text = program.label("^" + ALREADY_RUNNING)
    if config_dir not in text:
        raise Failure(f"the window does not name the directory {config_dir!r}: {text!r}")
    if files_of(config_dir) != before:
        raise Failure("the program changed the configuration directory while its window showed")

    print("second_start: closing its window ends it with a status other than 0", flush=True)
    program.press("Close")
    if program.ended(EXIT_LIMIT) == 0:
        raise Failure(f"the program ended with status 0\n{program.log_tail()}")
    with open(program.log_path, errors="replace") as f:
        if ALREADY_RUNNING not in f.read():
            raise Failure(f"standard error does not say that the program is already running\n{program.log_tail()}")
    after = files_of(config_dir)
    if after != before:
        changed = sorted(set(before.items()) ^ set(after.items()))
        raise Failure(f"the configuration directory changed: {changed!r}")


def first_start(program, config_dir):
    """A start with a directory in place of lumetra.lock: the window shows
    (its store made), and closing it ends the program with status 0."""
    print("second_start: a first start beside an unusable lumetra.lock shows its window", flush=True)
    stale = os.path.join(config_dir, "lumetra.lock")
    planted = os.lstat(stale)
    program.attach(START_LIMIT)
    program.find("push button", "Create an identity")
    if not os.path.exists(os.path.join(config_dir, "lumetra.db")):
        raise Failure("the program shows its window without having opened its store")
    program.press("Close")
    code = program.ended(EXIT_LIMIT)
    if code != 0:
        raise Failure(f"the program ended with status {code}\n{program.log_tail()}")
    now = os.lstat(stale)
    if (now.st_mode, now.st_ino, now.st_mtime_ns) != (planted.st_mode, planted.st_ino, planted.st_mtime_ns):
        raise Failure("the program changed the lumetra.lock it found")


def main():
    args = a11y.program_test_arguments(__doc__)

    tmp, config, env = a11y.test_home("second-start")
    config_dir = os.path.join(config, "lumetra")
    os.makedirs(config_dir, mode=0o700)
    # The files of a directory in use, lumetra.lock of an earlier version
    # among them: removed below while the lock is held.
    for name, content in (("lumetra.key", bytes(range(32))), ("read.txt", b"aa\n"), ("lumetra.lock", b""),
                          ("drafts.txt", b"draft2 00000000000000aa 5 - sending\nto\ns\nb\n\n")):
        with open(os.path.join(config_dir, name), "wb") as f:
            f.write(content)
    held = [os.open(config_dir, os.O_RDONLY | os.O_DIRECTORY)]
    fcntl.flock(held[0], fcntl.LOCK_EX | fcntl.LOCK_NB)

    def let_go():
        if held:
            os.close(held.pop())
    for name in os.listdir(config_dir):
        os.remove(os.path.join(config_dir, name))
    before = files_of(config_dir)

    program = a11y.start_program(args.program, env, tmp)
    later = []  # the first start's process, ended with the test

    def run():
        refused_start(program, config_dir, before)
        let_go()
        os.mkdir(os.path.join(config_dir, "lumetra.lock"))
        first = a11y.start_program(args.program, env, tmp, "first-start.log")
        later.append(first.process)
        first_start(first, config_dir)
        if a11y.report_complaints(first.log_path, "second_start"):
            raise Failure("the first start complained")
        print("second_start: done", flush=True)

    try:
        return a11y.run_test("second_start", run, program, tmp, args.keep, others=later)
    finally:
        let_go()


if __name__ == "__main__":
    sys.exit(main())
