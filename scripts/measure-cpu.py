#!/usr/bin/env python3
"""CPU of the running program per second of stream, whole and per thread.

Starts a JACK server of its own (dummy backend, 192 kHz, 1,024-frame
period), then for each case a fresh `quillmux` from a settings file in a
temporary home that selects the server's JACK output and a loopback port,
and the test encoder's stream sent to that port at real pace
(quillmux_stream_sender). After a warm-up it reads the CPU time of every
thread of the program (/proc/PID/task/TID/schedstat, nanoseconds; the tick
counts of /proc/PID/task/TID/stat where schedstat is missing) at the start
and end of a steady window, and prints ms of CPU per second of stream for
the whole program and for each thread (by its name), with its wake-ups per second (the
sound-card callback wakes 187.5 times a second at this period) and its split
into user and kernel time (from the tick counts, 10 ms resolution).

    scripts/measure-cpu.py [--build build/test] [--program PATH] [--seconds 60]
                           [--cases idle,ordinary,extended,highest]
                           [--fft-wisdom PATH] [--realtime]

Build the program and the sender first:
    cmake --build build/test --target quillmux quillmux_stream_sender
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

RATE = 192000
PERIOD = 1024
WARMUP_SECONDS = 6.0  # start-up, the decoder's delay and the first resets


def thread_times(pid):
    """{tid: (cpu_ns, switches, user_ns, system_ns, name)} for every thread."""
    result = {}
    tick_ns = 1e9 / os.sysconf("SC_CLK_TCK")
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return result
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user = int(fields[11]) * tick_ns
            system = int(fields[12]) * tick_ns
            try:
                with open(base + "/schedstat") as f:
                    cpu = float(f.read().split()[0])
            except (FileNotFoundError, IndexError, ValueError):
                cpu = user + system
            switches = 0
            with open(base + "/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            with open(base + "/comm") as f:
                name = f.read().strip()
            result[int(tid)] = (cpu, switches, user, system, name)
        except (FileNotFoundError, ProcessLookupError):
            continue
    return result


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def log_text(home):
    folder = os.path.join(home, ".config/quillmux/Quillmux_Decoder.log")
    text = ""
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                text += f.read().decode("latin-1")
    return text


def free_udp_port():
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(process, grace=10.0):
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def measure_case(case, program, sender, device, env, seconds, wisdom):
    home = tempfile.mkdtemp(prefix="quillmux-cpu-")
    try:
        port = free_udp_port()
        os.makedirs(os.path.join(home, ".config/quillmux"))
        if wisdom:
            shutil.copyfile(wisdom, os.path.join(home, ".config/quillmux/fftw-wisdom"))
        with open(os.path.join(home, ".config/quillmux/Quillmux_Decoder.ini"), "w", newline="") as f:
            f.write(f"[FM output sound card]\r\nDevice ID={device}\r\n"
                    f"[Karvex Quillmux Decoder]\r\nKarvex Quillmux Port={port}\r\n"
                    "[Web interface]\r\nEnable web interface=0\r\n")
        program_env = {k: v for k, v in env.items() if k not in ("HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY")}
        program_env["HOME"] = home
        program_env["XDG_CONFIG_HOME"] = home + "/.config"
        with open(os.path.join(home, "output.txt"), "wb") as output:
            process = subprocess.Popen([program], env=program_env, stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=subprocess.STDOUT)
        streaming = None
        try:
            if not wait_for(lambda: "Successfully opened sound card" in log_text(home), 60):
                with open(os.path.join(home, "output.txt"), "rb") as f:
                    output = f.read().decode("latin-1")
                raise RuntimeError(f"{case}: the program did not open the JACK device; its log:\n{log_text(home)}\n"
                                   f"its output:\n{output}")
            if case != "idle":
                streaming = subprocess.Popen([sender, "send", str(port), str(seconds + WARMUP_SECONDS + 3), case],
                                             env=env, stderr=subprocess.PIPE, text=True)
            time.sleep(WARMUP_SECONDS)
            before = thread_times(process.pid)
            start = time.monotonic()
            time.sleep(seconds)
            after = thread_times(process.pid)
            elapsed = time.monotonic() - start
            if process.poll() is not None:
                raise RuntimeError(f"{case}: the program ended while measured")
            late = ""
            if streaming is not None:
                _, late = streaming.communicate(timeout=seconds + 60)
            return report(case, before, after, elapsed, late.strip())
        finally:
            if streaming is not None and streaming.poll() is None:
                streaming.kill()
                streaming.wait()
            stop(process)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def report(case, before, after, elapsed, sender_note):
    rows = []
    for tid, (cpu, switches, user, system, name) in after.items():
        cpu0, switches0, user0, system0, _ = before.get(tid, (0.0, 0, 0.0, 0.0, name))
        rows.append((tid, (cpu - cpu0) / 1e6 / elapsed, (switches - switches0) / elapsed,
                     (user - user0) / 1e6 / elapsed, (system - system0) / 1e6 / elapsed, name))
    rows.sort(key=lambda r: -r[1])
    total = sum(r[1] for r in rows)
    user_total = sum(r[3] for r in rows)
    system_total = sum(r[4] for r in rows)
    lines = [f"{case}: {total:.1f} ms of CPU per second ({elapsed:.0f} s window, {len(rows)} threads; "
             f"user {user_total:.1f}, kernel {system_total:.1f} by tick counts)"]
    for tid, ms, wakes, user, system, name in rows:
        if ms < 0.05 and wakes < 0.5:
            continue
        share = 100.0 * ms / total if total > 0 else 0.0
        lines.append(f"    {name:<16} {tid:>8}: {ms:7.2f} ms/s  {share:5.1f} %  {wakes:7.1f} wake-ups/s"
                     f"  (user {user:6.2f}, kernel {system:6.2f})")
    if sender_note:
        lines.append(f"    sender: {sender_note}")
    text = "\n".join(lines)
    print(text, flush=True)
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--build", default=os.path.join(root, "build/test"), help="the build folder")
    parser.add_argument("--program", help="the program to measure (default: the build folder's); it must be named "
                        "quillmux, as its settings file is named after it")
    parser.add_argument("--seconds", type=float, default=60.0, help="length of the measured window per case")
    parser.add_argument("--cases", default="idle,ordinary,extended,highest",
                        help="comma-separated: idle, ordinary, extended, highest")
    parser.add_argument("--fft-wisdom", help="measured transform plans (from quillmux --make-fft-wisdom) to put in "
                        "the program's user folder")
    parser.add_argument("--realtime", action="store_true",
                        help="run the JACK server with real-time scheduling (jackd -R), as a station does")
    args = parser.parse_args()
    program = args.program or os.path.join(args.build, "app/quillmux")
    sender = os.path.join(args.build, "tests/quillmux_stream_sender")
    for path in (program, sender):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build the quillmux and quillmux_stream_sender targets first")
    if shutil.which("jackd") is None:
        sys.exit("jackd is not installed (scripts/install-deps.sh installs jackd2)")

    server = f"qmuxcpu{os.getpid()}"
    env = dict(os.environ)
    env["JACK_DEFAULT_SERVER"] = server
    env["JACK_NO_START_SERVER"] = "1"
    jackd = subprocess.Popen(["jackd", "-R" if args.realtime else "--no-realtime", "--sync", "-n", server, "-d", "dummy", "-r", str(RATE),
                              "-p", str(PERIOD), "-C", "2", "-P", "2"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        device = ""

        def find_device():
            nonlocal device
            found = subprocess.run([sender, "jack-device"], env=env, capture_output=True, text=True)
            device = found.stdout.strip() if found.returncode == 0 else ""
            return device != ""

        if not wait_for(find_device, 20):
            sys.exit(f"the JACK server '{server}' did not come up or PortAudio lists no JACK output")
        print(f"JACK dummy server {RATE} Hz, period {PERIOD}{', real-time' if args.realtime else ''}; "
              f"FFT plans {'from ' + args.fft_wisdom if args.fft_wisdom else 'estimated'}; "
              "CPU from /proc/PID/task/*/schedstat", flush=True)
        for case in [c.strip() for c in args.cases.split(",") if c.strip()]:
            if case not in ("idle", "ordinary", "extended", "highest"):
                sys.exit(f"unknown case '{case}'")
            measure_case(case, program, sender, device, env, args.seconds, args.fft_wisdom)
    finally:
        stop(jackd, 5.0)


if __name__ == "__main__":
    main()
