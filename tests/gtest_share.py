#!/usr/bin/env python3
"""Runs one share of a GoogleTest binary's tests in as few processes as it
can, for builds whose binary is slow to start (a sanitizer build's takes most
of a second, which one process per test pays some 1,500 times).

    gtest_share.py BINARY --share K --shares N [--filter FILTER] [--test-timeout S]

The binary's tests that FILTER selects are listed, and every N-th of them from
the K-th on (K counts from 0) is this share's, so the N shares together run
each test exactly once. They run in one process (in chunks of at most
CHUNK tests, to keep the filter short), with the binary's output passed on as
it comes. Each test keeps what its own process gave it:

- a test that ends the process (a sanitizer report, a crash, a call to exit)
  is named as failed, and the share goes on in a new process, with the tests
  after it and again with those that passed before it (they never had the
  checks made at a process's end);
- a test that runs longer than S seconds (300 by default) is stopped, named
  as failed, and the share goes on likewise;
- a failure at the end of the process when no test failed (a leak report) is
  traced to its tests by running each test of that process again alone.

Ends with status 0 when every test passed or skipped, 1 otherwise, after a
summary that names every test that did not pass."""
import argparse
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import re

CHUNK = 200
SANITIZER_REPORT = re.compile(r"^==\d+==ERROR: \w*Sanitizer")


def list_tests(binary, gtest_filter):
    """The full names of the tests the filter selects, in the binary's order."""
    listing = subprocess.run([binary, "--gtest_list_tests", "--gtest_filter=" + gtest_filter],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = listing.stdout.decode("utf-8", "replace")
    if listing.returncode != 0:
        sys.stdout.write(text)
        raise SystemExit("listing the tests of %s failed with status %d" % (binary, listing.returncode))
    names = []
    suite = None
    for line in text.splitlines():
        # "Suite.  # TypeParam = ..." then "  Test  # GetParam() = ..."
        bare = line.split("  #", 1)[0].rstrip()
        if not bare:
            continue
        if line.startswith(" "):
            if suite is not None:
                names.append(suite + bare.strip())
        elif bare.endswith("."):
            suite = bare
        else:
            suite = None  # "Running main() from ..." and the like
    return names


RUN_MARK = "[ RUN      ] "


def end_of(line, name):
    """The result a gtest line gives the running test `name`, or None. The
    mark may follow output of the test's that did not end its line."""
    for mark, result in (("[       OK ] ", "passed"), ("[  FAILED  ] ", "failed"), ("[  SKIPPED ] ", "skipped")):
        at = line.find(mark + name)
        if at >= 0:
            rest = line[at + len(mark) + len(name):]
            if rest == "" or rest[0] in " ,":
                return result
    return None


class Run:
    """One process of the binary over `names`; fills `results` as tests end."""

    def __init__(self, binary, names, test_timeout, results, notes):
        self.ended_in_run = []
        self.running = None
        self.report_at_exit = False
        self.stopped = None  # the test the process ended or was stopped in
        summary_seen = False
        command = [binary, "--gtest_filter=" + ":".join(names)]
        # A process group of its own, so a stopped test takes its children
        # along; not a session of its own, which would also take it out of
        # the scheduling group (and the priority) its caller runs in.
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   preexec_fn=os.setpgrp)
        lines = queue.Queue()

        def read():
            for raw in iter(process.stdout.readline, b""):
                lines.put(raw)
            lines.put(None)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        started = time.monotonic()
        timed_out = False
        out = sys.stdout.buffer
        while True:
            try:
                raw = lines.get(timeout=1.0)
            except queue.Empty:
                raw = b""
            if raw is None:
                break
            if raw:
                out.write(raw)
                out.flush()
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                if summary_seen and SANITIZER_REPORT.search(line):
                    self.report_at_exit = True
                if line.startswith("[==========] ") and " ran." in line:
                    summary_seen = True
                elif RUN_MARK in line:
                    self.running = line[line.index(RUN_MARK) + len(RUN_MARK):].strip()
                    started = time.monotonic()
                elif self.running is not None:
                    result = end_of(line, self.running)
                    if result is not None:
                        results[self.running] = result
                        self.ended_in_run.append(self.running)
                        self.running = None
            if self.running is not None and time.monotonic() - started > test_timeout and not timed_out:
                timed_out = True
                notes[self.running] = "stopped after %d s" % test_timeout
                self.stopped = self.running
                results[self.running] = "failed"
                self.ended_in_run.append(self.running)
                self.running = None
                os.killpg(process.pid, signal.SIGKILL)
        self.status = process.wait()
        reader.join()
        if self.running is not None:
            results[self.running] = "failed"
            notes[self.running] = "the process ended during this test (%s)" % describe(self.status)
            self.stopped = self.running
            self.ended_in_run.append(self.running)
            self.running = None
        if timed_out:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def describe(status):
    return "signal %d" % -status if status < 0 else "status %d" % status


def main():
    parser = argparse.ArgumentParser(description="Runs one share of a GoogleTest binary's tests.")
    parser.add_argument("binary")
    parser.add_argument("--share", type=int, required=True)
    parser.add_argument("--shares", type=int, required=True)
    parser.add_argument("--filter", default="*")
    parser.add_argument("--test-timeout", type=float, default=300.0)
    args = parser.parse_args()
    if not 0 <= args.share < args.shares:
        raise SystemExit("--share must be at least 0 and less than --shares")

    mine = list_tests(args.binary, args.filter)[args.share::args.shares]
    # Disabled tests stay unrun, as they do in a run of the whole binary.
    disabled = [n for n in mine if any(part.startswith("DISABLED_") for part in re.split(r"[./]", n))]
    mine = [n for n in mine if n not in disabled]
    results = {}
    notes = {}
    share_failures = []
    pending = list(mine)
    while pending:
        names = pending[:CHUNK]
        run = Run(args.binary, names, args.test_timeout, results, notes)
        failed_in_run = [n for n in run.ended_in_run if results[n] == "failed"]
        if run.status != 0 and all(n in results for n in names) and (run.report_at_exit or not failed_in_run):
            # The process failed as it ended (a leak report): each test that
            # passed in it runs again alone, to name the ones it came from.
            passed = [n for n in names if results[n] != "failed"]
            print("--- the process ended with %s after its tests: each of its %d tests that passed, alone" %
                  (describe(run.status), len(passed)), flush=True)
            for name in passed:
                alone = Run(args.binary, [name], args.test_timeout, results, notes)
                if alone.status != 0 and results.get(name) != "failed":
                    results[name] = "failed"
                    notes[name] = "its process ended with %s after it passed" % describe(alone.status)
            if not any(results[n] == "failed" for n in passed):
                share_failures.append("a process of %d tests ended with %s after they passed; each alone passes" %
                                      (len(names), describe(run.status)))
        if run.stopped is not None:
            # The tests that passed before it never had the checks a process
            # makes as it ends (leaks): they run again in the next process.
            for name in run.ended_in_run:
                if results[name] != "failed":
                    del results[name]
        if not run.ended_in_run:
            # The process ended before its first test: nothing would change
            # on a second try.
            for name in names:
                results[name] = "failed"
                notes[name] = "never ran: the process ended with %s before its first test" % describe(run.status)
        pending = [n for n in pending if n not in results]

    failed = [n for n in mine if results.get(n) == "failed"]
    skipped = sum(1 for n in mine if results.get(n) == "skipped")
    print("=== share %d of %d: %d tests, %d passed, %d skipped, %d failed%s" %
          (args.share + 1, args.shares, len(mine), len(mine) - len(failed) - skipped, skipped, len(failed),
           "; %d disabled, not run" % len(disabled) if disabled else ""))
    for name in failed:
        print("FAILED: %s%s" % (name, " (%s)" % notes[name] if name in notes else ""))
    for failure in share_failures:
        print("FAILED: " + failure)
    return 1 if failed or share_failures else 0


if __name__ == "__main__":
    sys.exit(main())
