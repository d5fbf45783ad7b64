#!/usr/bin/env python3
"""gtest_share.py against a binary whose tests misbehave on request
(tools/gtest_share_fixture.cpp): its shares together run every test once,
and every test that fails, crashes, hangs, ends its process or fails it at
its end is named while the tests after it still run.

Usage: gtest_share_test.py <fixture binary>"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
binary = sys.argv[1]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)


def share(index, count, misdeeds="", extra=()):
    env = dict(os.environ, QUILLMUX_SHARE_FIXTURE=misdeeds)
    run = subprocess.run([sys.executable, os.path.join(HERE, "gtest_share.py"), binary, "--share", str(index),
                          "--shares", str(count), *extra], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=120)
    return run.returncode, run.stdout.decode("utf-8", "replace")


listing = subprocess.run([binary, "--gtest_list_tests"], stdout=subprocess.PIPE, check=True).stdout.decode()
enabled = set()
suite = None
for line in listing.splitlines():
    bare = line.split("  #", 1)[0].rstrip()
    if not line.startswith(" "):
        suite = bare if bare.endswith(".") else None
    elif suite is not None and "DISABLED_" not in suite + bare:
        enabled.add(suite + bare.strip())
check(len(enabled) == 17, "the fixture lists %d enabled tests, not 17" % len(enabled))

# A calm binary: three shares run every enabled test exactly once.
ran = []
for index in range(3):
    status, text = share(index, 3)
    print(text)
    check(status == 0, "share %d of a calm binary ended with %d" % (index + 1, status))
    ran += re.findall(r"\[ RUN      \] (\S+)", text)
check(sorted(ran) == sorted(enabled), "the shares ran %s" % sorted(ran))

# Every misdeed at once in one share: each named, the others all passed.
status, text = share(0, 1, "fail,crash,hang,exit,atexit", ["--test-timeout", "3"])
print(text)
check(status == 1, "a share with failing tests ended with %d" % status)
named = dict(re.findall(r"^FAILED: (\S+) ?(.*)$", text, re.MULTILINE))
wanted = {
    "ShareFixture.Fails": "",
    "Several/ShareFixtureValues.Pass/3": "",
    "ShareFixture.Crashes": "(the process ended during this test (signal 6))",
    "ShareFixture.Hangs": "(stopped after 3 s)",
    # std::exit also runs the exit handler FailsAtExit left behind.
    "ShareFixture.ExitsTheProcess": "(the process ended during this test (status 1))",
    "ShareFixture.FailsAtExit": "(its process ended with status 1 after it passed)",
}
check(named == wanted, "the failures named are %s" % named)
check(re.search(r"^=== share 1 of 1: 17 tests, 10 passed, 1 skipped, 6 failed; 1 disabled, not run$", text,
                re.MULTILINE) is not None, "the summary counts every test")
check("a disabled test ran" not in text, "a disabled test ran")

sys.exit(1 if failures else 0)
