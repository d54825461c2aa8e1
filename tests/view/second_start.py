#!/usr/bin/python3
"""A start on a configuration directory that another process owns.

The test holds the directory's lock itself (an flock on lumetra.lock, as a
running program holds it) and starts the real program on that directory, on
a session bus of its own, so that the program is the primary instance and
finds the lock held as it would with no shared bus. The program must say on
standard error and in a small window that it is already running with that
directory, open nothing there and write nothing (no store is created, the
damaged drafts file is not set aside, a rewrite's leftover stays), and end
with a status other than 0 once its window is closed.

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
    """Every entry under the directory: its kind, size, mode, times and a
    digest of its bytes, so that any change shows."""
    found = {}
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


def run(program, config_dir, before):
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
    print("second_start: done", flush=True)


def main():
    args = a11y.program_test_arguments(__doc__)

    tmp, config, env = a11y.test_home("second-start")
    config_dir = os.path.join(config, "lumetra")
    os.makedirs(config_dir, mode=0o700)
    # What a start would change if it dared: a seed, a drafts file it cannot
    # read whole (set aside at a start), a rewrite's leftover (removed at a
    # start), read marks; no store yet (one would be created).
    with open(os.path.join(config_dir, "lumetra.key"), "wb") as f:
        f.write(bytes(range(32)))
    with open(os.path.join(config_dir, "drafts.txt"), "wb") as f:
        f.write(b"draft2 00000000000000aa 5 - sending\nto\ns\nb\n\ndraft3 damaged\n")
    with open(os.path.join(config_dir, ".drafts.txt.0123456789ab.tmp"), "wb") as f:
        f.write(b"left by a rewrite cut short")
    with open(os.path.join(config_dir, "read.txt"), "wb") as f:
        f.write(b"aa\n")
    lock = open(os.path.join(config_dir, "lumetra.lock"), "wb")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    before = files_of(config_dir)

    program = a11y.start_program(args.program, env, tmp)
    try:
        return a11y.run_test("second_start", lambda: run(program, config_dir, before), program, tmp, args.keep)
    finally:
        lock.close()


if __name__ == "__main__":
    sys.exit(main())
