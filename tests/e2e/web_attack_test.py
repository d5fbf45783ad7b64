#!/usr/bin/env python3
"""Attacks on the running program's web interface from admitted clients
(loopback addresses 127.0.0.2 and up stand for other hosts):

1. The white list follows its setting: a client may not shut itself out, and
   once 127.0.0.1 narrows the list through "/json-1/", 127.0.0.2 gets 403 on
   its next request and its open WebSocket is closed.
2. Replies are sent in pieces: eight update requests at once, each asking for
   1,600 large scope records (52 MB of reply apiece), raise the program's
   peak resident memory by at most 16 MB.
3. No admitted client locks the operator out: while 100 slow heads (one byte a
   second) and 64 silent connections from 127.0.0.2..5 and 30 from 127.0.0.1
   run, the operator on 127.0.0.1 loads "/" and "/objects.js" within 2 s each.
4. Loading "/objects.js" (any page can, through script tags) never ends the
   session of a page that is still open; loads beyond the free sessions are
   told there are too many open pages.
5. Page sessions are shared among addresses: while 127.0.0.2 holds all 13 and
   polls each, the operator on 127.0.0.1 gets a page at once, and 127.0.0.2
   cannot take it back.
6. The web interface is never switched off from the web (refused with its
   reason; the settings file keeps it on); changes of the white list and the
   stream key through the web are logged with the client's address, the key
   without its value.
7. A head cut at the 32 KB buffer is refused and changes nothing, and so are
   a set with two Host lines (ours first), a POST set whose Referer names
   another site (no Origin, no fetch metadata) and sets whose version this
   server does not speak ("HTTP/2.0", "http/1.1", none); a client taken off
   the white list loses its running reply and WebSocket at once.
8. Admitted hosts share the request workers: while two, then three hosts
   (127.0.0.2..4) hold all they may with idle WebSockets and slow readers of
   large update replies, the operator's "/objects.js" and WebSocket are each
   served within 1 s.
9. Refused sets sent as fast as the server answers are summed up in the log
   (one line per kind per 10 s), not written once per request.
10. Hosts that open and drop connections do not shut the operator out (on a
   second program, whose log holds only this): while one, then three
   admitted hosts (127.0.0.2..4) each send update requests on hundreds of
   connections a second and close or reset each at once, the operator's
   "/objects.js" and WebSocket are each served within 1 s (3 s under the
   sanitizers), and the log names only the churning hosts as having
   connections dropped.

Prints the peak memory growth, the operator's load times under attack and
under churn, and the log's growth under refused sets."""
import errno
import re
import socket
import statistics
import struct
import sys
import threading
import time

from program_home import ProgramHome, free_port

binary = sys.argv[1]
failures = []
LOAD_LIMIT = 2.0
ATTACK_SECONDS = 20.0


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)


def connect(port, source, timeout=10.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_to_end(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def request(port, method, target, source="127.0.0.1", timeout=10.0):
    """Raw HTTP/1.0 exchange; returns (status line, body bytes)."""
    with connect(port, source, timeout) as s:
        s.sendall(("%s %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % (method, target, port)).encode("latin-1"))
        data = read_to_end(s)
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode("latin-1"), body


def open_websocket(port, source, timeout=10.0):
    s = connect(port, source, timeout)
    s.sendall(("GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % port).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return s, head.split(b"\r\n")[0].decode("latin-1")


def masked_text_frame(text):
    payload = text.encode()
    key = b"\x37\xfa\x21\x3d"
    return bytes([0x81, 0x80 | len(payload)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def whitelist_follows_its_setting(port):
    status, _ = request(port, "GET", "/log", "127.0.0.2")
    check(status.startswith("HTTP/1.0 302"), "127.0.0.2 is not admitted at first: " + status)
    ws, handshake = open_websocket(port, "127.0.0.2")
    check(handshake.startswith("HTTP/1.1 101"), "WebSocket from 127.0.0.2: " + handshake)
    ws.sendall(masked_text_frame('/json-1/{"525":{}}'))
    first = ws.recv(2)
    check(len(first) == 2 and first[0] in (0x81, 0x82), "no reply frame on the WebSocket: %r" % first)
    ws.settimeout(0.2)
    try:  # the rest of the reply
        while ws.recv(65536):
            pass
    except socket.timeout:
        pass

    # A client cannot shut itself out, through the JSON or the update
    # protocol (which the classic pages use).
    typed = ",".join(str(ord(c)) for c in "127.0.0.3")
    for protocol, target in (("json", '/json-1/{"4121":{"new_value":"127.0.0.3"}}'),
                             ("update", "/update-1/4121,0,0,0,0,0,%s/" % typed)):
        request(port, "POST", target, "127.0.0.2")
        status, _ = request(port, "GET", "/log", "127.0.0.2")
        check(status.startswith("HTTP/1.0 302"), "127.0.0.2 shut itself out through %s: %s" % (protocol, status))

    # The machine narrows the list; 127.0.0.2 is out from its next request on.
    status, body = request(port, "POST", '/json-1/{"4121":{"new_value":"127.0.0.1"}}')
    check(status == "HTTP/1.0 200 OK" and b"127.0.0.1" in body, "narrowing the list: %s %r" % (status, body[:200]))
    status, body = request(port, "GET", "/log", "127.0.0.2")
    check(status.startswith("HTTP/1.0 403"), "127.0.0.2 is still admitted after the change: " + status)
    check(b"127.0.0.2" in body, "the refusal page does not name the client's address")
    ws.settimeout(5.0)
    closing = b""
    try:
        while True:
            chunk = ws.recv(65536)
            if not chunk:
                break
            closing += chunk
    except OSError as error:
        check(False, "the WebSocket of 127.0.0.2 was not closed within 5 s: %s" % error)
    check(closing.endswith(b"\x88\x00"), "the WebSocket ended without a close frame: %r" % closing[-8:])
    ws.close()
    status, _ = request(port, "POST", '/json-1/{"4121":{"new_value":"/0"}}')
    check(status == "HTTP/1.0 200 OK", "widening the list again: " + status)


class Attack:
    """Slow heads and silent connections, each opened again once the server
    closes it."""

    def __init__(self, port):
        self.port = port
        self.slots = []  # [source, slow, socket or None, request line sent]
        for source in ("127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"):
            self.slots += [[source, True, None, False] for _ in range(25)]
            self.slots += [[source, False, None, False] for _ in range(16)]
        self.slots += [["127.0.0.1", i % 2 == 0, None, False] for i in range(30)]
        self.opened = 0

    def tick(self):
        """Slow heads send one more byte; a connection the server answered or
        closed is opened again."""
        for slot in self.slots:
            source, slow, s = slot[0], slot[1], slot[2]
            if s is not None:
                try:
                    s.recv(4096, socket.MSG_DONTWAIT)
                    s.close()  # answered (503) or closed: open it again
                except BlockingIOError:
                    try:
                        if slow:
                            s.send(b"X" if slot[3] else b"GET / HTTP/1.0\r\n")
                            slot[3] = True
                        continue
                    except BlockingIOError:
                        continue
                    except OSError:
                        s.close()
                except OSError as error:
                    if error.errno == errno.ENOTCONN:
                        continue  # still connecting
                    s.close()
            slot[2], slot[3] = None, False
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.setblocking(False)
                s.bind((source, 0))
                s.connect_ex(("127.0.0.1", self.port))
                slot[2] = s
                self.opened += 1
            except OSError:
                s.close()

    def close(self):
        for slot in self.slots:
            if slot[2] is not None:
                slot[2].close()


def operator_is_served_under_attack(port):
    attack = Attack(port)
    stop = threading.Event()

    def run():
        while not stop.is_set():
            attack.tick()
            stop.wait(1.0)

    runner = threading.Thread(target=run)
    runner.start()
    times = {"/": [], "/objects.js": []}
    try:
        time.sleep(3.0)  # the attack in full swing
        end = time.time() + ATTACK_SECONDS
        # The first script load takes a session, as a page does; the many
        # loads after it use the remote-control session, so the test does
        # not use up the sessions that open pages hold.
        script = "/objects.js"
        while time.time() < end:
            for name, target in (("/", "/"), ("/objects.js", script)):
                began = time.time()
                try:
                    status, body = request(port, "GET", target, timeout=10.0)
                except OSError as error:
                    status, body = "failed: %s" % error, b""
                took = time.time() - began
                times[name].append(took)
                check(status == "HTTP/1.0 200 OK" and len(body) > 100, "%s under attack: %s" % (target, status))
                check(took < LOAD_LIMIT, "%s took %.2f s under attack" % (target, took))
            script = "/objects.js?-1"
            time.sleep(0.25)
    finally:
        stop.set()
        runner.join()
        attack.close()
    for target, values in times.items():
        if values:
            print("%s under attack: %d loads, median %.3f s, max %.3f s" %
                  (target, len(values), statistics.median(values), max(values)))
    print("attack connections opened: %d" % attack.opened)
    check(attack.opened > len(attack.slots), "the attack's connections were never closed and opened again")


def replies_hold_bounded_memory(port, pid):
    """Peak resident memory is read from the kernel; this runs before the
    attack, whose connections would raise the peak on their own."""
    def peak_kb():
        with open("/proc/%d/status" % pid) as f:
            return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))

    def large_update(results):
        target = "/update-1/" + "10252,0,2048,2047,1/" * 1600
        # A request that waited the server's whole lock time while the others
        # built theirs is told to try again (in a sanitizer build on a busy
        # machine each reply takes seconds to build and send), and does, as a
        # client would: while another's reply is under way and for 20 s after
        # the last of them ended (200 s at most, within the test's time).
        while True:
            with connect(port, "127.0.0.1", timeout=60) as s:
                s.sendall(("POST %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target, port)).encode("latin-1"))
                total, head = 0, b""
                while True:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    if len(head) < 64:
                        head += chunk[:64]
                    total += len(chunk)
            if not head.startswith(b"HTTP/1.0 503 SERVER BUSY"):
                break
            with lock:
                busy[0] += 1
                others_done = len(results) == 7
                if (others_done and time.time() > ended[0] + 20.0) or time.time() > began + 200.0:
                    break
            time.sleep(0.1)
        with lock:
            results.append(total)
            ended[0] = time.time()
        if total < 8 << 20:
            print("a large update reply of %d bytes began: %r" % (total, head))

    before = peak_kb()
    sizes = []
    busy = [0]
    lock = threading.Lock()
    began = time.time()
    ended = [began]
    clients = [threading.Thread(target=large_update, args=(sizes,)) for _ in range(8)]
    for client in clients:
        client.start()
    for client in clients:
        client.join()
    growth = peak_kb() - before
    print("eight large update replies: %s bytes each in %.1f s, %d told busy and asked again, peak RSS %d kB -> +%d kB" %
          (sorted(set(sizes)), ended[0] - began, busy[0], before, growth))
    check(len(sizes) == 8 and min(sizes) > 8 << 20, "the large update replies did not arrive whole: %r" % sizes)
    check(growth <= 16 * 1024, "eight large update replies raised peak memory by %d kB" % growth)


def loads_never_end_a_live_session(port):
    """The operator's page polls all along and keeps its session while a page
    loads "/objects.js" 20 times at once, as 20 script tags would."""
    status, script = request(port, "GET", "/objects.js")
    operator = re.search(rb'var GUI_INDEX = "(-?\d+)"', script)
    check(status == "HTTP/1.0 200 OK" and operator is not None, "objects.js without a session: " + status)
    if operator is None:
        return
    poll = "/json%d/%s" % (int(operator.group(1)), '{"525":{}}')
    polls, loads = [request(port, "POST", poll)[0]], []
    stop_polling = threading.Event()

    def operator_polls():
        while not stop_polling.wait(1.0):
            polls.append(request(port, "POST", poll)[0])

    def load():
        loads.append(request(port, "GET", "/objects.js"))
    # The loads come right after a poll of the operator's page.
    poller = threading.Thread(target=operator_polls)
    poller.start()
    burst = [threading.Thread(target=load) for _ in range(20)]
    try:
        for thread in burst:
            thread.start()
        for thread in burst:
            thread.join()
    finally:
        stop_polling.set()
        poller.join()
    polls.append(request(port, "POST", poll)[0])
    check(len(polls) > 1 and all(p == "HTTP/1.0 200 OK" for p in polls),
          "the operator's session did not survive 20 loads of objects.js: %r" % sorted(set(polls)))
    # 13 sessions: the operator's page holds one, so at most 12 loads start one.
    refused = [body for status, body in loads if status.startswith("HTTP/1.0 503")]
    check(len(refused) >= 20 - 12 and all(b"Too many open pages" in body for body in refused),
          "loads beyond the free sessions are not told there are too many open pages: %r"
          % [status for status, _ in loads])


# ----------------------------------------------------- cut heads, cut replies
# A head cut at the server's 32 KB buffer must not be judged without the
# lines that did not fit: the cross-site set that is refused at its real size
# is refused padded too, and changes nothing. Nor may a set pass the Host and
# Origin rules by a second Host line, a Referer in the place of an Origin or
# a version that needs no Host. A client taken off the white list loses its
# running reply and its WebSocket at once.

def whitelist_value(port):
    status, body = request(port, "POST", '/json-1/{"4121":{}}')
    found = re.search(rb'"value": "([^"]*)"', body)
    check(status == "HTTP/1.0 200 OK" and found is not None, "reading the white list: %s %r" % (status, body[:200]))
    return found.group(1).decode("latin-1") if found else None


def exchange_raw(port, head, source="127.0.0.1"):
    """Sends a raw head; returns the reply's status line."""
    with connect(port, source) as s:
        s.sendall(head.encode("latin-1"))
        try:
            data = read_to_end(s)
        except ConnectionResetError:
            data = b""
    return data.split(b"\r\n")[0].decode("latin-1")


def cut_heads_change_nothing(port):
    before = whitelist_value(port)
    check(before is not None and "/0" not in before, "the white list to start from: %r" % before)
    set_list = '/json-1/{"4121":{"new_value":"/0"}}'
    cross_site = ("\r\nHost: evil.example\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n"
                  "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: empty\r\n\r\n")
    pad = "x" * (33 * 1024)
    cases = (
        ("the cross-site set", "POST %s HTTP/1.1%s" % (set_list, cross_site), "HTTP/1.0 403"),
        ("its request line padded to 33 KB", "POST %s%s HTTP/1.1%s" % (set_list, pad, cross_site), "HTTP/1.0 414"),
        ("a header line padded to 33 KB", "POST %s HTTP/1.1\r\nX-Pad: %s%s" % (set_list, pad, cross_site),
         "HTTP/1.0 431"),
        ("HTTP/1.1 without Host", "POST %s HTTP/1.1\r\n\r\n" % set_list, "HTTP/1.0 400"),
        ("a bracketed Host of no address", "POST %s HTTP/1.1\r\nHost: [evil.example]:%d\r\n\r\n" % (set_list, port),
         "HTTP/1.0 403"),
        ("two Host lines, ours first",
         "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nHost: evil.example\r\n\r\n" % (set_list, port), "HTTP/1.0 400"),
        ("a Referer of another site, no Origin or fetch metadata",
         "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nReferer: http://evil.example/page.html\r\n\r\n"
         % (set_list, port), "HTTP/1.0 403"),
        ("HTTP/2.0 without Host", "POST %s HTTP/2.0\r\n\r\n" % set_list, "HTTP/1.0 505"),
        ("http/1.1 in lower case without Host", "POST %s http/1.1\r\n\r\n" % set_list, "HTTP/1.0 400"),
        ("no version", "POST %s\r\n\r\n" % set_list, "HTTP/1.0 400"),
    )
    for name, head, expected in cases:
        status = exchange_raw(port, head)
        print("%s (%d bytes): %s" % (name, len(head), status))
        check(status.startswith(expected), "%s: %r, not %s" % (name, status, expected))
        after = whitelist_value(port)
        check(after == before, "%s changed the white list from %r to %r" % (name, before, after))
        if after != before and before is not None:  # put back, so the next case is judged on its own
            request(port, "POST", '/json-1/{"4121":{"new_value":"%s"}}' % before.replace(" ", "+"))


def large_update_target():
    return "/update-1/" + "10252,0,2048,2047,1/" * 1600  # about 52 MB of reply


def websocket_frame(payload):
    key = b"\x37\xfa\x21\x3d"
    length = len(payload)
    head = bytes([0x81, 0x80 | length]) if length < 126 else bytes([0x81, 0x80 | 126, length >> 8, length & 0xFF])
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def narrowed_list_cuts_running_replies(port):
    # A blank in a target is written "+" (a raw one would end the target).
    status, _ = request(port, "POST", '/json-1/{"4121":{"new_value":"127.0.0.1+127.0.0.2"}}')
    check(status == "HTTP/1.0 200 OK", "admitting 127.0.0.2: " + status)
    def slow_reader(head):
        # A small receive buffer: what arrives after the narrowing is what
        # the program sent after it, not a backlog the client's kernel took.
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.settimeout(10.0)
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", port))
        s.sendall(head.encode())
        return s

    http = slow_reader("POST %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % (large_update_target(), port))
    ws = slow_reader("GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % port)
    handshake = b""
    while b"\r\n\r\n" not in handshake:
        chunk = ws.recv(1)
        if not chunk:
            break
        handshake += chunk
    check(handshake.startswith(b"HTTP/1.1 101"), "WebSocket from 127.0.0.2: %r" % handshake[:40])
    ws.sendall(websocket_frame(large_update_target().encode()))
    readers = [("HTTP reply", http), ("WebSocket", ws)]
    # Both replies are well under way when the operator narrows the list.
    for name, s in readers:
        got = 0
        try:
            while got < (1 << 20):
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += len(chunk)
        except OSError:
            pass
        check(got >= (1 << 20), "%s: the large reply did not start (%d bytes)" % (name, got))
    status, _ = request(port, "POST", '/json-1/{"4121":{"new_value":"127.0.0.1"}}')
    check(status == "HTTP/1.0 200 OK", "narrowing the list: " + status)
    narrowed = time.time()
    for name, s in readers:
        after, ended = 0, False
        s.settimeout(5.0)
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    ended = True
                    break
                after += len(chunk)
        except (ConnectionResetError, BrokenPipeError):
            ended = True
        except OSError:
            pass
        took = time.time() - narrowed
        s.close()
        print("%s of 127.0.0.2 after the list narrowed: %d bytes, ended after %.2f s" % (name, after, took))
        check(ended and took < 2.0, "%s of 127.0.0.2 did not end within 2 s of the narrowing" % name)
        check(after < (1 << 20), "%s of 127.0.0.2 went on for %d bytes after the narrowing" % (name, after))
    status, _ = request(port, "POST", '/json-1/{"4121":{"new_value":"/0"}}')
    check(status == "HTTP/1.0 200 OK", "widening the list again: " + status)


# ------------------------------------------- workers shared among addresses
# A WebSocket keeps its worker as long as it is open, and so does a slow
# reader of a long reply: hosts holding them must leave the operator a worker
# for a request and one for its WebSocket.

SHARE_LIMIT = 1.0


class HostHoldingWorkers:
    """One admitted host: four idle WebSockets, then slow readers of large
    update replies that take 64 KB every 5 s (more than its share: the rest
    wait for a worker)."""

    def __init__(self, port, source, readers=4):
        self.source = source
        self.websockets = []
        for _ in range(4):
            ws, handshake = open_websocket(port, source)
            self.websockets.append(ws)
        self.readers = []
        for _ in range(readers):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(("POST %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % (large_update_target(), port)).encode())
            s.setblocking(False)
            self.readers.append(s)

    def reading(self):
        """Whether one of its readers has its reply coming."""
        for s in self.readers:
            try:
                if s.recv(1, socket.MSG_PEEK):
                    return True
            except OSError:
                pass
        return False

    def take_a_little(self):
        for s in self.readers:
            try:
                s.recv(65536)
            except OSError:
                pass

    def close(self):
        for s in self.websockets + self.readers:
            s.close()


def operator_is_served_beside_hosts_holding_workers(port):
    status, _ = request(port, "POST", '/json-1/{"4121":{"new_value":"/0"}}')
    check(status == "HTTP/1.0 200 OK", "admitting every host: " + status)
    hosts = []
    stop = threading.Event()

    def slow_readers():
        while not stop.wait(5.0):
            for host in list(hosts):
                host.take_a_little()

    reader = threading.Thread(target=slow_readers)
    reader.start()
    try:
        for source in ("127.0.0.2", "127.0.0.3", "127.0.0.4"):
            hosts.append(HostHoldingWorkers(port, source))
            if len(hosts) < 2:
                continue
            deadline = time.time() + 10.0
            while time.time() < deadline and not all(host.reading() for host in hosts):
                time.sleep(0.1)
            check(all(host.reading() for host in hosts), "the hosts' large replies did not start")
            loads = []
            for _ in range(4):
                began = time.time()
                try:
                    status, body = request(port, "GET", "/objects.js?-1", timeout=3 * SHARE_LIMIT)
                except OSError as error:
                    status, body = "failed: %s" % error, b""
                took = time.time() - began
                loads.append(took)
                check(status == "HTTP/1.0 200 OK" and len(body) > 100,
                      "objects.js beside %d hosts holding workers: %s" % (len(hosts), status))
                check(took < SHARE_LIMIT, "objects.js beside %d hosts holding workers took %.2f s" % (len(hosts), took))
            began = time.time()
            try:
                ws, handshake = open_websocket(port, "127.0.0.1", timeout=3 * SHARE_LIMIT)
                ws.sendall(masked_text_frame('/json-1/{"525":{}}'))
                first = ws.recv(2)
                ws.close()
            except OSError as error:
                handshake, first = "failed: %s" % error, b""
            took = time.time() - began
            print("operator beside %d hosts holding workers: objects.js %s s, WebSocket %s after %.3f s"
                  % (len(hosts), ", ".join("%.3f" % t for t in loads), handshake or "closed", took))
            check(handshake.startswith("HTTP/1.1 101") and len(first) == 2,
                  "the operator's WebSocket beside %d hosts holding workers: %s %r" % (len(hosts), handshake, first))
            check(took < SHARE_LIMIT, "the operator's WebSocket beside %d hosts took %.2f s" % (len(hosts), took))
    finally:
        stop.set()
        reader.join()
        for host in hosts:
            host.close()


# ------------------------------------------ connections opened and dropped
# A host that sends whole requests and drops each connection at once keeps the
# table of waiting connections full: the host holding most of it must give way
# there, never a newcomer that holds nothing. Under the sanitizers every
# thread of the program is several times slower, while the churning clients
# are not: the operator is then given 3 s.

CHURN_TARGET = "/update-1/525,0,0,0,1/4121,0,0,0,1/"
CHURN_ROUNDS = 8


def sanitized(path):
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


def churn_ports():
    """Four slices of 4,000 client ports below the range the system picks
    free ports from: a client that closes first holds its port for a minute
    (TIME-WAIT), and held ephemeral ports of 127.0.0.2 and up would look free
    on 127.0.0.1 to the next test that asks for one, while a program that
    listens on every address could not open it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lowest = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        lowest = 32768
    first = max(lowest - 16000, 1024)
    return [range(first + 4000 * i, first + 4000 * (i + 1)) for i in range(4)]


class Churn:
    """Admitted hosts, each in 4 threads: connect, send an update request,
    close at once (every other connection by a reset), wait 10 ms."""

    def __init__(self, port):
        self.head = ("POST %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % (CHURN_TARGET, port)).encode()
        self.port = port
        self.stop = threading.Event()
        self.threads = []
        self.opened = []  # per thread

    def add(self, source):
        for ports in churn_ports():
            self.opened.append(0)
            thread = threading.Thread(target=self._run, args=(source, ports, len(self.opened) - 1))
            thread.start()
            self.threads.append(thread)

    def _run(self, source, ports, index):
        reset = struct.pack("ii", 1, 0)
        attempt = 0
        while not self.stop.is_set():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                # Run again within a minute, a port may still be held.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((source, ports[attempt % len(ports)]))
                attempt += 1
                s.connect(("127.0.0.1", self.port))
                s.sendall(self.head)
                if self.opened[index] % 2:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
                self.opened[index] += 1
            except OSError:
                pass
            finally:
                s.close()
            time.sleep(0.01)

    def close(self):
        self.stop.set()
        for thread in self.threads:
            thread.join()


def operator_is_served_beside_churning_hosts(port, limit):
    churn = Churn(port)
    try:
        for hosts in (("127.0.0.2",), ("127.0.0.3", "127.0.0.4")):
            for source in hosts:
                churn.add(source)
            churning = len(churn.opened) // 4
            opened, began = sum(churn.opened), time.time()
            time.sleep(1.0)  # the table of waiting connections is full by now
            loads, sockets = [], []  # (status, seconds)
            for _ in range(CHURN_ROUNDS):
                start = time.time()
                try:
                    status, body = request(port, "GET", "/objects.js?-1", timeout=3 * limit)
                    if len(body) < 100:
                        status += " (%d bytes)" % len(body)
                except OSError as error:
                    status = "failed: %s" % error
                loads.append((status, time.time() - start))
                start = time.time()
                ws = None
                try:
                    ws, status = open_websocket(port, "127.0.0.1", timeout=3 * limit)
                    ws.sendall(masked_text_frame('/json-1/{"525":{}}'))
                    if len(ws.recv(2)) < 2:
                        status += " (no reply)"
                except OSError as error:
                    status = "failed: %s" % error
                finally:
                    if ws is not None:
                        ws.close()
                sockets.append((status, time.time() - start))
                time.sleep(0.2)
            rate = (sum(churn.opened) - opened) / (time.time() - began)
            for name, results, good in (("objects.js", loads, "HTTP/1.0 200 OK"),
                                        ("WebSocket", sockets, "HTTP/1.1 101 ")):
                served = sum(1 for status, took in results if status.startswith(good) and took < limit)
                print("operator beside %d churning hosts (%.0f connections a second): %s served within %.0f s "
                      "%d of %d, slowest %.3f s" % (churning, rate, name, limit, served, len(results),
                                                   max(took for _, took in results)))
                check(served == len(results), "the operator's %s beside %d churning hosts: %s"
                      % (name, churning, sorted(set(status for status, _ in results))))
    finally:
        churn.close()


def churn_drops_named(log):
    """The log names connections dropped (too many at once) only from the
    hosts that held places: the churning ones, never the operator."""
    dropped = re.findall(r"(\d+) connections? dropped \(too many at once\) from ([\d.]+)", log)
    print("dropped (too many at once), as the log counts them: %s"
          % (", ".join("%s from %s" % pair for pair in dropped) or "none"))
    named = {address for _, address in dropped}
    check(named and named <= {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
          "dropped connections are not named from the churning hosts only: %s" % sorted(named))


# ---- Page sessions shared among addresses; access settings from the web ----

def session_of(script):
    """The session id an "objects.js" reply gives its page, or None."""
    found = re.search(rb'var GUI_INDEX = "(-?\d+)"', script)
    return int(found.group(1)) if found else None


def operator_gets_a_page_while_a_host_polls_every_session(port):
    """127.0.0.2 opens all 13 page sessions and keeps each one polled; the
    operator on 127.0.0.1 still gets a page at once (the quietest session of
    that host), and the host cannot take it back. Runs while no page holds a
    session (an open WebSocket holds one too)."""
    def poll(session, source):
        return request(port, "POST", '/json%d/{"525":{}}' % session, source)[0]

    held = []
    for _ in range(13):
        status, script = request(port, "GET", "/objects.js", "127.0.0.2")
        if status == "HTTP/1.0 200 OK" and session_of(script) is not None:
            held.append(session_of(script))
    check(len(held) == 13, "127.0.0.2 did not get all 13 sessions: %d" % len(held))
    # Polled in this order, the first is the quietest.
    polls = [poll(session, "127.0.0.2") for session in held]
    check(all(p == "HTTP/1.0 200 OK" for p in polls), "127.0.0.2 polling its sessions: %r" % sorted(set(polls)))
    began = time.time()
    status, script = request(port, "GET", "/objects.js")
    took = time.time() - began
    print("operator's objects.js while 127.0.0.2 holds and polls every session: %s after %.0f ms"
          % (status, took * 1000))
    operator = session_of(script)
    check(status == "HTTP/1.0 200 OK" and operator is not None,
          "the operator gets no page while 127.0.0.2 polls every session: %s %r" % (status, script[:160]))
    if operator is None:
        return
    after = [poll(session, "127.0.0.2") for session in held]
    check(after[0].startswith("HTTP/1.0 409") and all(p == "HTTP/1.0 200 OK" for p in after[1:]),
          "not just the quietest session of 127.0.0.2 was given up: %r" % after)
    status, body = request(port, "GET", "/objects.js", "127.0.0.2")
    check(status.startswith("HTTP/1.0 503") and b"Too many open pages" in body,
          "127.0.0.2 loads another page while it holds 12 of 13 sessions: %s" % status)
    check(poll(operator, "127.0.0.1") == "HTTP/1.0 200 OK", "127.0.0.2 took the operator's session back")


STREAM_KEY = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"


def access_settings_from_the_web(port):
    """A colleague on 127.0.0.2 tries to switch the web interface off: refused
    with the reason it can read, and the setting stays on; its changes of the
    white list and the stream key go through. The log and the settings file
    are read once the program has ended."""
    for protocol, target in (("json", '/json-1/{"524":{"new_value":"0"}}'),
                             ("update", "/update-1/524,0,0,0,0,0/")):
        status, body = request(port, "POST", target, "127.0.0.2")
        check(status == "HTTP/1.0 200 OK", "switching the web off through %s: %s" % (protocol, status))
        if protocol == "json":
            check(b'"ERROR_VALUE_REFUSED": "524"' in body,
                  "the JSON reply does not name the refused switch-off: %r" % body[:200])
    status, body = request(port, "POST", '/json-1/{"524":{},"11086":{}}', "127.0.0.2")
    check(b'"524": { "enabled": "1", "active": "1", "value": "1"' in body,
          "the web interface was switched off from the web: %r" % body[:200])
    check(b"127.0.0.2 asked to switch the web interface off" in body,
          "the client is not told why the web stays on: %r" % body[:600])
    # Still served after the attempt.
    check(request(port, "GET", "/log", "127.0.0.2")[0].startswith("HTTP/1.0 302"), "the web went off")

    for target in ('/json-1/{"4121":{"new_value":"127.0.0.1+127.0.0.2+127.0.0.9"}}',
                   '/json-1/{"4121":{"new_value":"/0"}}',
                   '/json-1/{"11286":{"new_value":"%s"}}' % STREAM_KEY,
                   '/json-1/{"11287":{"new_value":"1"}}'):
        status, _ = request(port, "POST", target, "127.0.0.2")
        check(status == "HTTP/1.0 200 OK", "%s: %s" % (target, status))


REFUSED_SET_SECONDS = 5.0


def refused_sets_summed_up_in_the_log(port, program):
    """Clients on 127.0.0.2..5 send refused sets as fast as the server
    answers them (a white list that would shut the sender out, the web
    switched off, a port that is no number): the log names each kind once
    per 10 s with the count of its repeats, instead of a line per request,
    whichever client sent it."""
    targets = ('/json-1/{"4121":{"new_value":"127.0.0.9"}}', '/json-1/{"524":{"new_value":"0"}}',
               '/json-1/{"525":{"new_value":"80x"}}')
    before = len(program.log_text())
    sent = [0] * 8
    end = time.monotonic() + REFUSED_SET_SECONDS

    def send(index):
        while time.monotonic() < end:
            request(port, "POST", targets[sent[index] % len(targets)], "127.0.0.%d" % (2 + index % 4))
            sent[index] += 1

    senders = [threading.Thread(target=send, args=(i,)) for i in range(len(sent))]
    for sender in senders:
        sender.start()
    for sender in senders:
        sender.join()
    time.sleep(0.5)  # the logger thread writes what is queued within 100 ms
    grown = len(program.log_text()) - before
    print("%d refused sets in %.0f s grew the log by %d bytes" % (sum(sent), REFUSED_SET_SECONDS, grown))
    check(grown <= 1000 * REFUSED_SET_SECONDS, "%d refused sets grew the log by %d bytes" % (sum(sent), grown))


def access_settings_logged(log, ini):
    check("Web: 127.0.0.2 asked to switch the web interface off" in log, "the refused switch-off is not logged")
    check("Enable web interface=1" in ini, "the settings file no longer enables the web interface")
    check('Web: 127.0.0.2 changed the white list from "/0" to "127.0.0.1 127.0.0.2 127.0.0.9"' in log,
          "the white list change is not logged with the client's address")
    check("Web: 127.0.0.2 changed the stream key" in log, "the stream key change is not logged")
    check(STREAM_KEY not in log.lower(), "the log holds the stream key")


web_port = free_port()
with ProgramHome(binary, "[Web interface]\nEnable web interface=1\nPort=%d\nWhitelist=127.0.0.1 127.0.0.2\n"
                 % web_port) as program:
    try:
        listening = program.wait_for_web(web_port)
        check(listening, "the web server did not start on port %d" % web_port)
        if listening:
            cut_heads_change_nothing(web_port)
            # First of those that open pages: it needs every session free.
            operator_gets_a_page_while_a_host_polls_every_session(web_port)
            whitelist_follows_its_setting(web_port)
            narrowed_list_cuts_running_replies(web_port)
            access_settings_from_the_web(web_port)
            refused_sets_summed_up_in_the_log(web_port, program)
            replies_hold_bounded_memory(web_port, program.child.pid)
            operator_is_served_beside_hosts_holding_workers(web_port)
            operator_is_served_under_attack(web_port)
            # Last: the pages it opens hold every free session for a minute.
            loads_never_end_a_live_session(web_port)
    finally:
        status = program.stop(15)
        check(status is not None, "the program did not stop within 15 s")
        check(status in (0, None), "the program did not end with status 0")
    check("would shut out 127.0.0.2" in program.log_text(), "the refused self-lock-out is not logged")
    # The refused sets' last repeats are summed up once they stopped.
    check(re.search(r"would shut out 127\.0\.0\.\d, the client that sent it; the white list was not changed "
                    r"\[\d+ more like it in the last \d+ s\]", program.log_text()),
          "the refused sets' repeats are not summed up after they stopped")
    with open(program.ini, encoding="latin-1") as settings_file:
        access_settings_logged(program.log_text(), settings_file.read())

# A program of its own, so that its log holds only what the churn did.
churn_port = free_port()
with ProgramHome(binary, "[Web interface]\nEnable web interface=1\nPort=%d\n"
                 "Whitelist=127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4\n" % churn_port) as program:
    try:
        listening = program.wait_for_web(churn_port)
        check(listening, "the web server did not start on port %d" % churn_port)
        if listening:
            operator_is_served_beside_churning_hosts(churn_port, 3.0 if sanitized(binary) else 1.0)
    finally:
        status = program.stop(15)
        check(status in (0, None) and status is not None, "the program did not stop cleanly: %r" % status)
    churn_drops_named(program.log_text())

if failures:
    sys.exit(1)
print("web attack test passed")
