#!/usr/bin/env python3
"""Runs one command as a subreaper and waits for every process it leaves.

Usage: subreaper.py RESULT_JSON STDOUT_FILE STDERR_FILE -- COMMAND [ARGS...]

Orphans of the command's tree come back to this process (PR_SET_CHILD_SUBREAPER),
so the run is over only when the last of them has gone. The command starts in
a cgroup made for this run (cgroup v2 where it is mounted with the cpu and
memory controllers, else v1's cpuacct and memory hierarchies; it needs root),
which every process of its tree stays in whoever reaps it: a process reaped by
a PID namespace's init that ignores SIGCHLD is accounted to no one's rusage,
but its CPU is in the cgroup's. Writes to RESULT_JSON:
  start_unix    wall clock just before the command was started
  exit_s        the command's own exit, seconds after that
  gone_s        the last descendant gone, seconds after that
  cpu_s         user + system CPU of the whole tree: the cgroup's, or (no
                cgroup could be made) the rusage of what was reaped here
  peak_tree_kib the cgroup's peak memory (page cache included), or null
  cpu_source    "cgroup v1", "cgroup v2" or "rusage"
  rusage_cpu_s  user + system CPU of every process reaped here, and what each
                of them reaped (what misses the namespace's reaped children)
  status        the command's exit status (negative: killed by that signal)
"""
import ctypes
import json
import os
import resource
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
ROOT = "/sys/fs/cgroup"


def own_cgroup(controller):
    """This process's path in the hierarchy of `controller` ("" for v2)."""
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, names, path = line.rstrip("\n").split(":", 2)
            if names.split(",") == [""] if controller == "" else controller in names.split(","):
                return path
    return None


class Cgroup:
    """A cgroup made for one run: its directories, and how to read them."""

    def __init__(self):
        self.dirs = []
        self.kind = None
        name = "whole_run.%d" % os.getpid()
        try:
            if os.path.exists(os.path.join(ROOT, "cgroup.controllers")):
                self._make_v2(ROOT, name)
            elif os.path.isdir(os.path.join(ROOT, "cpuacct")) and \
                    os.path.isdir(os.path.join(ROOT, "memory")):
                for c in ("cpuacct", "memory"):
                    base = own_cgroup(c)
                    d = os.path.join(ROOT, c, base.lstrip("/"), name)
                    os.mkdir(d)
                    self.dirs.append(d)
                self.kind = "cgroup v1"
        except (OSError, AttributeError):
            self.remove()
            self.dirs, self.kind = [], None

    def _make_v2(self, root, name):
        parent = os.path.join(root, own_cgroup("").lstrip("/"))
        with open(os.path.join(parent, "cgroup.subtree_control")) as f:
            enabled = f.read().split()
        if "cpu" not in enabled or "memory" not in enabled:
            with open(os.path.join(parent, "cgroup.subtree_control"), "w") as f:
                f.write("+cpu +memory")
        d = os.path.join(parent, name)
        os.mkdir(d)
        self.dirs.append(d)
        self.kind = "cgroup v2"

    def join(self):
        """Moves the calling process in (between fork and exec)."""
        for d in self.dirs:
            with open(os.path.join(d, "cgroup.procs"), "w") as f:
                f.write("%d\n" % os.getpid())

    def read(self):
        """(CPU seconds, peak KiB) of everything that ran in it."""
        if self.kind == "cgroup v1":
            cpuacct, memory = self.dirs
            cpu = int(open(os.path.join(cpuacct, "cpuacct.usage")).read()) / 1e9
            peak = int(open(os.path.join(memory, "memory.max_usage_in_bytes")).read())
        else:
            (d,) = self.dirs
            stat = dict(l.split() for l in open(os.path.join(d, "cpu.stat")))
            cpu = int(stat["usage_usec"]) / 1e6
            peak = int(open(os.path.join(d, "memory.peak")).read())
        return cpu, peak // 1024

    def remove(self):
        # A process that was just reaped may still be leaving the cgroup.
        for d in reversed(self.dirs):
            for _ in range(100):
                try:
                    os.rmdir(d)
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    time.sleep(0.02)


def main():
    result, out, err = sys.argv[1:4]
    if sys.argv[4] != "--":
        sys.exit(__doc__)
    argv = sys.argv[5:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("prctl(PR_SET_CHILD_SUBREAPER): " + os.strerror(ctypes.get_errno()))
    group = Cgroup()
    try:
        start_unix = time.time()
        start = time.monotonic()
        pid = os.fork()
        if pid == 0:
            try:
                group.join()
                fd = os.open("/dev/null", os.O_RDONLY)
                os.dup2(fd, 0)
                for target, path in ((1, out), (2, err)):
                    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                    os.dup2(fd, target)
                os.execvp(argv[0], argv)
            except BaseException as e:
                os.write(2, ("subreaper: %s\n" % e).encode())
            os._exit(127)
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
        rusage_cpu = ru.ru_utime + ru.ru_stime
        cpu, peak, source = rusage_cpu, None, "rusage"
        if group.kind:
            cpu, peak = group.read()
            source = group.kind
    finally:
        group.remove()
    with open(result, "w") as f:
        json.dump({"start_unix": start_unix, "exit_s": exit_s, "gone_s": gone_s,
                   "cpu_s": cpu, "peak_tree_kib": peak, "cpu_source": source,
                   "rusage_cpu_s": rusage_cpu, "status": status}, f)


if __name__ == "__main__":
    main()
