#!/usr/bin/env python3
"""The program as an operator meets it: command-line options, stop signals,
and the terminal menu on a pseudo-terminal (a changed web port is saved and
read back at the next start)."""
import glob
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time

binary = sys.argv[1]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)


def environment(home):
    env = dict(os.environ)
    env["HOME"] = home
    env.pop("XDG_CONFIG_HOME", None)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def log_text(home):
    text = ""
    for name in sorted(glob.glob(home + "/.config/quillmux/Quillmux_Decoder.log/quillmux_*.log")):
        with open(name, encoding="latin-1") as f:
            text += f.read()
    return text


# A start-up plans its signal transforms and builds its tables: a second or
# two on an idle machine, many times that on one whose cores are all busy.
STARTUP_SECONDS = 30.0


def wait_for_log(home, part, seconds=10.0):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if part in log_text(home):
            return True
        time.sleep(0.05)
    return False


# 1. Command-line options.
done = subprocess.run([binary, "--version"], capture_output=True, text=True, timeout=10)
check(done.returncode == 0 and done.stdout.strip() == "Quillmux 4.1.2/build 0e66c97f", "--version")
done = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=10)
check(done.returncode == 0 and done.stdout.startswith("Usage:"), "--help")
done = subprocess.run([binary, "--frobnicate"], capture_output=True, text=True, timeout=10)
check(done.returncode == 2 and "Usage:" in done.stderr and done.stdout == "", "unknown argument gives status 2")

# 2. Stop signals: "Quillmux stopping." and status 0 within 5 s.
for name in ("SIGINT", "SIGTERM"):
    with tempfile.TemporaryDirectory() as home:
        child = subprocess.Popen([binary], env=environment(home), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        started = wait_for_log(home, "Tray icon:", STARTUP_SECONDS)
        check(started, name + ": start-up not finished within %d s" % STARTUP_SECONDS)
        sent = time.time()
        child.send_signal(getattr(signal, name))
        try:
            status = child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()
            status = None
        check(status == 0, "%s: exit status %s within 5 s (took %.1f s)" % (name, status, time.time() - sent))
        log = log_text(home)
        check("info: Received %s, shutting down" % name in log, name + ": signal not named in the log")
        # Start-up in its fixed order, then the stop.
        order = ["info: Starting Quillmux 4.1.2 / build 0e66c97f", "No settings file at",
                 "Web interface", "Tray icon:", "Received " + name, "info: Quillmux stopping."]
        positions = [log.find(part) for part in order]
        check(all(p >= 0 for p in positions) and positions == sorted(positions),
              name + ": start-up and stop lines out of order: " + repr(positions))
        # Without a sound card (as on a build machine) the program says so
        # at error level once and keeps running until the stop.
        if "Cannot retrieve default soundcard" in log:
            check(log.count("error: Cannot retrieve default soundcard") == 1,
                  name + ": the missing sound card is not reported once at error level")
        check(not os.path.exists(home + "/.config/quillmux/Quillmux_Decoder.ini"),
              name + ": a settings file was written without any change")
        check("info: Signal transforms: estimated plans (no wisdom in " + home + "/.config/quillmux/fftw-wisdom"
              in log, name + ": the start without measured plans does not say where they would come from")


# 2b. A stop requested while the program is still starting is not lost.
with tempfile.TemporaryDirectory() as home:
    child = subprocess.Popen([binary], env=environment(home), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    # The banner comes after the stop signals are taken over, before the
    # program is built.
    child.stdout.readline()
    child.send_signal(signal.SIGTERM)
    try:
        child.stdout.read()
        status = child.wait(timeout=10)
    except subprocess.TimeoutExpired:
        child.kill()
        status = None
    check(status == 0, "a stop during start-up: exit status %s" % status)
    check("Received SIGTERM" in log_text(home), "a stop during start-up is not logged")


# 3. The terminal menu on a pseudo-terminal.
class Terminal:
    def __init__(self, home):
        self.master, slave = pty.openpty()
        self.child = subprocess.Popen([binary], env=environment(home), stdin=slave, stdout=slave,
                                      stderr=subprocess.DEVNULL, close_fds=True)
        os.close(slave)
        self.seen = ""

    def expect(self, text, seconds=10.0):
        deadline = time.time() + seconds
        while text not in self.seen and time.time() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    self.seen += os.read(self.master, 4096).decode("latin-1")
                except OSError:
                    break
        found = text in self.seen
        if found:
            self.seen = self.seen[self.seen.index(text) + len(text):]
        return found

    def send(self, line):
        os.write(self.master, (line + "\n").encode())

    def finish(self, seconds=5):
        try:
            return self.child.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.child.kill()
            return None
        finally:
            os.close(self.master)


with tempfile.TemporaryDirectory() as home:
    ini = home + "/.config/quillmux/Quillmux_Decoder.ini"
    term = Terminal(home)
    check(term.expect("Commands: open, config", STARTUP_SECONDS), "menu not offered on a terminal")
    check(wait_for_log(home, "Tray icon:", STARTUP_SECONDS), "start-up not finished")
    term.send("config")
    check(term.expect("Port [8080]: "), "config does not show the port in force")
    term.send("8081")
    check(term.expect("White list [/0]: "), "config does not show the white list in force")
    term.send("")
    check(term.expect("OK or Cancel [ok]: "), "config does not ask for OK")
    term.send("ok")
    check(wait_for_log(home, "web port setting 8081") or wait_for_log(home, "on port 8081", 1),
          "the web server was not restarted on the new port")
    check(os.path.exists(ini) and "8081" in open(ini, encoding="latin-1").read(), "the new port was not saved")
    # Every line of the saved file is a section or a named value.
    nameless = [line for line in open(ini, encoding="latin-1").read().splitlines() if line.startswith("=")]
    check(not nameless, "the saved settings hold lines without a name: %r" % nameless)
    term.send("open")
    check(term.expect("http://127.0.0.1:8081/"), "open does not print the address without a desktop")
    term.send("log")
    check(term.expect("Log files: " + home + "/.config/quillmux/Quillmux_Decoder.log"),
          "log does not print the log folder")
    term.send("exit")
    check(term.finish() == 0, "exit does not end the program with status 0 within 5 s")
    check("Quillmux stopping." in log_text(home), "exit: stop line missing")

    # The next start reads the saved port back.
    for name in glob.glob(home + "/.config/quillmux/Quillmux_Decoder.log/*"):
        os.remove(name)
    term = Terminal(home)
    check(term.expect("Commands: open, config", STARTUP_SECONDS), "menu not offered at the second start")
    term.send("open")
    check(term.expect("http://127.0.0.1:8081/"), "the saved port was not read back")
    term.send("exit")
    check(term.finish() == 0, "second exit")

# 4. Measured transform plans: made once by the option into the user folder,
# taken by every later start (and nothing is measured at a start).
with tempfile.TemporaryDirectory() as home:
    wisdom = home + "/.config/quillmux/fftw-wisdom"
    done = subprocess.run([binary, "--make-fft-wisdom"], env=environment(home), capture_output=True, text=True,
                          timeout=600)
    made = done.returncode == 0 and os.path.exists(wisdom) and os.path.getsize(wisdom) > 0
    check(made, "--make-fft-wisdom: status %s, stderr %r, no wisdom file" % (done.returncode, done.stderr))
    check(not os.path.exists(wisdom + ".NEW"), "--make-fft-wisdom left its partial file")
    child = subprocess.Popen([binary], env=environment(home), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check(wait_for_log(home, "Tray icon:", STARTUP_SECONDS),
          "start with measured plans not finished within %d s" % STARTUP_SECONDS)
    child.send_signal(signal.SIGTERM)
    try:
        child.wait(timeout=10)
    except subprocess.TimeoutExpired:
        child.kill()
    check("info: Signal transforms: measured plans for 16 of 16 sizes from " + wisdom in log_text(home),
          "the start did not take the measured plans")

if failures:
    sys.exit(1)
print("shell test passed")
