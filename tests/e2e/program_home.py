"""The program started as on an operator's machine: from its settings file in
a home folder of its own (a new temporary one for each run), with neither
XDG_CONFIG_HOME nor a display, so it reads ~/.config/quillmux and writes its
log there.

    with ProgramHome(binary, "[Web interface]\\n...") as program:
        program.wait_for_web(port)
        ...
        status = program.stop(15)   # None when it had to be killed

Imported by the e2e scripts beside it (a script's own folder is on Python's
module path)."""
import glob
import os
import signal
import socket
import subprocess
import tempfile
import time


def free_port(kind=socket.SOCK_STREAM):
    """A port on 127.0.0.1 that is free now (TCP, or UDP with SOCK_DGRAM)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class ProgramHome:
    """Writes `settings` as the settings file, starts the program and, on
    leaving, kills it if it still runs and deletes the home folder."""

    def __init__(self, binary, settings):
        self.binary = binary
        self.settings = settings

    def __enter__(self):
        self._home = tempfile.TemporaryDirectory()
        self.home = self._home.name
        self.folder = self.home + "/.config/quillmux"
        os.makedirs(self.folder)
        self.ini = self.folder + "/Quillmux_Decoder.ini"
        with open(self.ini, "w", encoding="latin-1") as f:
            f.write(self.settings)
        env = dict(os.environ, HOME=self.home)
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("DISPLAY", None)
        self.child = subprocess.Popen([self.binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        return self

    def __exit__(self, *exception):
        if self.child.poll() is None:
            self.child.kill()
            self.child.wait()
        self._home.cleanup()
        return False

    def wait_for_web(self, port, seconds=30.0):
        """Whether the web server accepts connections on `port` within `seconds`."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            if listening(port):
                return True
            time.sleep(0.1)
        return False

    def stop(self, seconds):
        """Asks the program to end (SIGTERM) and waits at most `seconds`:
        its exit status, or None when it did not end and was killed."""
        self.child.send_signal(signal.SIGTERM)
        try:
            return self.child.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()
            return None

    def log_text(self):
        """Everything the program logged to its log folder."""
        return "".join(open(path, encoding="latin-1", errors="replace").read()
                       for path in glob.glob(self.folder + "/Quillmux_Decoder.log/*.log"))
