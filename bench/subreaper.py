#!/usr/bin/env python3
"""Runs one command as a subreaper and waits for every process it leaves.

Usage: subreaper.py RESULT_JSON STDOUT_FILE STDERR_FILE -- COMMAND [ARGS...]

Orphans of the command's tree come back to this process (PR_SET_CHILD_SUBREAPER),
so the run is over only when the last of them has gone. Writes to RESULT_JSON:
  start_unix   wall clock just before the command was spawned
  exit_s       the command's own exit, seconds after that
  gone_s       the last descendant gone, seconds after that
  cpu_s        user + system CPU of the whole tree (every process reaped here,
               and what each of them reaped)
  status       the command's exit status (negative: killed by that signal)
"""
import ctypes
import json
import os
import resource
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def main():
    result, out, err = sys.argv[1:4]
    if sys.argv[4] != "--":
        sys.exit(__doc__)
    argv = sys.argv[5:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("prctl(PR_SET_CHILD_SUBREAPER): " + os.strerror(ctypes.get_errno()))
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        (os.POSIX_SPAWN_OPEN, 2, err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
    ]
    start_unix = time.time()
    start = time.monotonic()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    exit_s, status = None, None
    while True:
        try:
            p, st = os.waitpid(-1, 0)
        except ChildProcessError:
            break
        if p == pid:
            exit_s = time.monotonic() - start
            status = os.waitstatus_to_exitcode(st)
    gone_s = time.monotonic() - start
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(result, "w") as f:
        json.dump({"start_unix": start_unix, "exit_s": exit_s, "gone_s": gone_s,
                   "cpu_s": ru.ru_utime + ru.ru_stime, "status": status}, f)


if __name__ == "__main__":
    main()
