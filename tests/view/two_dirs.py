#!/usr/bin/python3
"""Two configuration directories on one session bus.

The real program is started on one configuration directory, then again, on
the same session bus, with XDG_CONFIG_HOME naming another: the second start
runs as a program of its own, with its own window and its own store in its
own directory, beside the first. A third start on the first directory
reaches the first program instead and exits 0, leaving both running. Each
window, closed, ends its own program with status 0.

CTest runs it as view_two_dirs. By hand, on a display and session bus of its
own and with Debian's /usr/bin/python3 (which owns python3-pyatspi):

    tests/view/on_display /usr/bin/python3 tests/view/two_dirs.py --program BUILD/src/view/lumetra
"""

import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y  # noqa: E402
from a11y import Failure  # noqa: E402

START_LIMIT = 90.0
EXIT_LIMIT = 60.0


def store_of(env):
    return os.path.join(env["XDG_CONFIG_HOME"], "lumetra", "lumetra.db")


def main():
    args = a11y.program_test_arguments(__doc__)
    tmp, _, first_env = a11y.test_home("two-dirs")
    other_config = os.path.join(tmp, "other-config")
    os.makedirs(other_config)
    other_env = dict(first_env, XDG_CONFIG_HOME=other_config)

    first = a11y.start_program(args.program, first_env, tmp, "first.log")
    others = []  # the other processes, ended with the test

    def run():
        print("two_dirs: the first program shows its window", flush=True)
        first.attach(START_LIMIT, own_process=True)
        first.find("push button", "Create an identity")

        print("two_dirs: a start on another directory runs its own window beside it", flush=True)
        second = a11y.start_program(args.program, other_env, tmp, "second.log")
        others.append(second.process)
        second.attach(START_LIMIT, own_process=True)
        second.find("push button", "Create an identity")
        if not os.path.exists(store_of(other_env)):
            raise Failure("the second program shows its window without a store in its own directory")
        first.check_running()

        print("two_dirs: a start on the first directory reaches the first program and exits 0", flush=True)
        again = a11y.start_program(args.program, first_env, tmp, "again.log")
        others.append(again.process)
        code = a11y.wait_for_exit(again.process, START_LIMIT)
        if code != 0:
            raise Failure(f"the start on the first directory {'still runs' if code is None else f'ended with status {code}'}"
                          f"\n{again.log_tail()}")
        first.check_running()
        second.check_running()

        print("two_dirs: each window closed ends its own program with status 0", flush=True)
        for program, name in ((second, "second"), (first, "first")):
            program.press("Close")
            code = program.ended(EXIT_LIMIT)
            if code != 0:
                raise Failure(f"the {name} program ended with status {code}\n{program.log_tail()}")
        if a11y.report_complaints(second.log_path, "two_dirs"):
            raise Failure("the second program complained")
        print("two_dirs: done", flush=True)

    return a11y.run_test("two_dirs", run, first, tmp, args.keep, others)


if __name__ == "__main__":
    sys.exit(main())
