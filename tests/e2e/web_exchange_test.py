#!/usr/bin/env python3
"""The running program's web interface over loopback: "/objects.js" is a
valid script, one "/update" and one "/json" request read every parameter,
sets of the web port, the stream port and a choice through both protocols
reach the running decoder and the settings file, cross-site requests are
refused, and no reply carries the stream key. JSON replies name every
member once; a web port the program cannot listen on and a web switch set to
anything but 0 or 1 are refused, and the settings file keeps what held."""
import errno
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

from program_home import ProgramHome, free_port

binary = sys.argv[1]
failures = []
STREAM_KEY = "00112233445566778899aabbccddeeff"


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)


def request(port, method, target, headers=None, timeout=10.0):
    """Raw HTTP/1.0 exchange; returns (status line, head, body bytes)."""
    lines = ["%s %s HTTP/1.0" % (method, target), "Host: 127.0.0.1:%d" % port]
    for name, value in (headers or {}).items():
        lines = [line for line in lines if not line.lower().startswith(name.lower() + ":")]
        lines.append("%s: %s" % (name, value))
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode("latin-1"), head.decode("latin-1"), body


def records(body):
    """(widget type, id) of every record of an update reply."""
    words = struct.unpack("<%dH" % (len(body) // 2), body[: len(body) // 2 * 2])
    found, i = [], 0
    while i + 3 < len(words):
        found.append((words[i], words[i + 2]))
        i += 3 + words[i + 1]
        if i >= len(words) or words[i] != 9999:
            return None
        i += 1
    return found


def udp_port_taken(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("0.0.0.0", port))
            return False
        except OSError as error:
            return error.errno == errno.EADDRINUSE


def wait(condition, seconds=30.0):
    # Generous: under the sanitizers on a machine whose cores are all busy a
    # line can take seconds to reach the log; a pass returns at once.
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


def typed(text):
    return ",".join(str(ord(c)) for c in text)


# ---- The JSON route as scripts read it --------------------------------------
# Every reply is read with json.loads on its bytes (strict UTF-8, standard
# JSON); values go out written by json.dumps, escapes and all, and come back
# as they were sent.
ROUND_TRIPS = ['say "hi"', "C:\\backup\\", "a/b", "Gr\u00fc\u00dfe 5 \u00b5s \u20ac"]


def members_named_once(pairs):
    """object_pairs_hook of every reply read: a parser keeps only the last of
    two members with one name, so a repeated name hides what the first said."""
    names = [name for name, _ in pairs]
    repeated = sorted({name for name in names if names.count(name) > 1})
    check(not repeated, "a JSON reply names %s more than once" % repeated)
    return dict(pairs)


def json_request(port, text, method="POST"):
    """A JSON-route request of `text` (percent-encoded here): (status, parsed reply or None)."""
    status, _, body = request(port, method, "/json-1/" + urllib.parse.quote(text, safe=""))
    try:
        return status, json.loads(body, object_pairs_hook=members_named_once)
    except ValueError as error:
        check(False, "json reply to %r is not UTF-8 JSON: %s %r" % (text[:60], error, body[:200]))
        return status, None


def json_route_as_scripts_read_it(program, port, ids):
    status, reply = json_request(port, "{" + ",".join('"%d":{}' % i for i in ids) + "}", "GET")
    check(reply is not None and set(reply) == {str(i) for i in ids}, "json reply of every parameter")
    check(reply is not None and reply["6672"]["text"].endswith(" \u00b5s"),
          "a micro sign goes out as itself: %r" % (reply or {}).get("6672"))

    _, before = json_request(port, '{"525":{}}', "GET")
    for value in ("-1", "0", "70000"):
        _, reply = json_request(port, '{"525":{"new_value":"%s"}}' % value)
        check(reply is not None and reply.get("ERROR_VALUE_OUT_OF_RANGE") == "525"
              and reply["525"]["value"] == before["525"]["value"],
              "port %s is refused in the reply: %r" % (value, reply))
    check(wait(lambda: "-1 is outside the range of parameter 525" in program.log_text()),
          "the refused port is not logged")

    for value in ROUND_TRIPS:
        for ascii_only in (True, False):
            sent = json.dumps(value, ensure_ascii=ascii_only)  # quotes included
            _, reply = json_request(port, '{"4649":{"new_value":%s}}' % sent)
            check(reply is not None and reply.get("4649", {}).get("value") == value,
                  "%s comes back as sent: %r" % (sent, reply))
    _, reply = json_request(port, '{"4649":{"new_value":"\\u03a9"}}')
    check(reply is not None and reply.get("ERROR_VALUE_CHARACTER_NOT_SUPPORTED") == "4649",
          "a character without a Windows-1252 byte is refused in the reply: %r" % reply)
    _, reply = json_request(port, '{"4649":{"new_value":"\\q"}}')
    check(reply is not None and reply.get("ERROR_VALUE_BAD_ESCAPE") == "4649", "an unknown escape: %r" % reply)
    for text, error in (("}", "ERROR_TOO_MANY_CLOSING_BRACKETS"), ('{{"new_value":"1"}}', "ERROR_NO_ID_SENT"),
                        ('{"525":{"x":"1"}}', "UNKNOWN_KEY_RECEIVED")):
        _, reply = json_request(port, text)
        check(reply is not None and error in reply, "%r answers %s: %r" % (text, error, reply))
    return ROUND_TRIPS[-1]  # the last text that took, for the settings file


def replies_name_every_member_once(port, ids):
    """Each refused value, each parameter and each unknown key is named in the
    reply, however many a request holds (json_request checks that no name
    repeats)."""
    _, before = json_request(port, '{"525":{},"4647":{}}')
    _, reply = json_request(port, '{"525":{"new_value":"0"},"4647":{"new_value":"70000"}}')
    check(reply is not None and reply.get("ERROR_VALUE_OUT_OF_RANGE") == "525,4647"
          and reply["525"] == before["525"] and reply["4647"] == before["4647"],
          "two refused values are not both named: %r" % reply)
    _, reply = json_request(port, '{"525":{},"6672":{},"525":{}}')
    check(reply is not None and list(reply) == ["525", "6672"], "a parameter asked twice: %r" % reply)
    keys = ",".join('"%s":"1"' % key for key in "abcdefghi")
    _, reply = json_request(port, '{"525":{%s}}' % keys)
    check(reply is not None and reply.get("UNKNOWN_KEY_RECEIVED") == "a,b,c,d,e,f,g,h,i",
          "nine unknown keys are not all named: %r" % reply)
    every = "{" + ",".join('"%d":{}' % i for i in ids) + "}"
    _, reply = json_request(port, every + every)
    check(reply is not None and set(reply) == {str(i) for i in ids}, "every parameter asked twice")


def settings_that_cut_the_web_off_are_refused(program, port, saved_port):
    """The port the web answers on now may be set again, but a web port
    another program listens on is refused at once with its reason, through
    either protocol (saved, it would leave the web answering on no port after
    the next start). The web switch takes 0 or 1 only, and stays on."""
    for value in (port, saved_port):
        _, reply = json_request(port, '{"525":{"new_value":"%d"}}' % value)
        check(reply is not None and "ERROR_VALUE_REFUSED" not in reply and reply["525"]["value"] == str(value),
              "web port %d refused: %r" % (value, reply))
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as other:
        other.bind(("127.0.0.1", 0))
        other.listen()
        busy = other.getsockname()[1]
        _, reply = json_request(port, '{"525":{"new_value":"%d"}}' % busy)
        check(reply is not None and reply.get("ERROR_VALUE_REFUSED") == "525"
              and reply["525"]["value"] == str(saved_port),
              "a web port in use is not refused: %r" % reply)
        request(port, "POST", "/update-1/525,0,0,0,0,0,%s/" % typed(str(busy)))
        _, reply = json_request(port, '{"525":{},"11086":{}}')
        check(reply is not None and reply["525"]["value"] == str(saved_port),
              "a web port in use set by update: %r" % reply)
        reason = "asked for web port %d, which the web interface cannot listen on (Address already in use)" % busy
        check(reply is not None and any(reason in slot.get("text", "") for slot in reply["11086"].values()),
              "the client is not told why the port was refused: %r" % (reply or {}).get("11086"))
        check(wait(lambda: reason in program.log_text()),
              "the refused web port is not logged; the log ends:\n" + "\n".join(program.log_text().splitlines()[-15:]))

    # The update route's refusal is only logged. Refused sets go through the
    # channel for repeating lines: within 10 s of another range refusal it is
    # a repeat, written as part of that kind's summary once the period ends.
    def range_summaries():
        return sum(1 for line in program.log_text().splitlines()
                   if "is outside the range of parameter" in line and "more like it in the last" in line)
    summaries_before = range_summaries()
    request(port, "POST", "/update-1/524,0,0,0,0,3/")
    check(wait(lambda: "3 is outside the range of parameter 524 (0 to 1)" in program.log_text()
               or range_summaries() > summaries_before, seconds=15.0),
          "the web switch set to 3 by update is not refused")
    for value in ("70000", "-1", "2147483648"):
        _, reply = json_request(port, '{"524":{"new_value":"%s"}}' % value)
        check(reply is not None and reply.get("ERROR_VALUE_OUT_OF_RANGE") == "524" and reply["524"]["value"] == "1",
              "the web switch takes %s: %r" % (value, reply))
    status, _, _ = request(port, "GET", "/objects.js?-1")
    check(status == "HTTP/1.0 200 OK", "the web no longer answers: " + status)
    return busy


web_port, stream_port = free_port(), free_port(socket.SOCK_DGRAM)
backup_file = busy_port = None
with ProgramHome(binary, "[Karvex Quillmux Decoder]\nKarvex Quillmux Port=%d\nStream hash key=%s\n"
                 "[Web interface]\nEnable web interface=1\nPort=%d\nWhitelist=127.0.0.1\n"
                 % (stream_port, STREAM_KEY, web_port)) as program:
    try:
        check(program.wait_for_web(web_port), "the web server did not start on port %d" % web_port)

        # "/objects.js": a valid script naming every parameter.
        status, head, script = request(web_port, "GET", "/objects.js?-1")
        check(status == "HTTP/1.0 200 OK", "objects.js: " + status)
        with tempfile.NamedTemporaryFile("wb", suffix=".js", delete=False) as f:
            f.write(script)
        check(subprocess.run(["node", "--check", f.name]).returncode == 0, "objects.js does not pass node --check")
        os.unlink(f.name)
        ids = sorted({int(i) for i in re.findall(rb"\nAdd\w+\((\d+),", script)})
        check(len(ids) > 90, "objects.js names only %d parameters" % len(ids))

        # One update request and one JSON request read every parameter.
        groups = "".join("%d,0,200,100,1/" % i for i in ids)
        status, head, body = request(web_port, "POST", "/update-1/" + groups)
        check(status == "HTTP/1.0 200 OK" and "application/octet-stream" in head, "update: " + status)
        found = records(body)
        check(found is not None and {i for _, i in found} >= set(ids) - {11159},
              "update reply does not frame a record for every parameter")
        target = "/json-1/" + "{" + ",".join('"%d":{}' % i for i in ids) + "}"
        status, head, body = request(web_port, "POST", target)
        check(status == "HTTP/1.0 200 OK" and "application/json" in head, "json: " + status)
        try:
            entries = json.loads(body.decode("latin-1"))
            check(set(entries) == {str(i) for i in ids}, "json reply lacks entries")
        except ValueError as error:
            check(False, "json reply is not valid JSON: %s" % error)
        for name, reply in (("objects.js", script), ("update", body), ("json", body)):
            check(STREAM_KEY.encode() not in reply, name + " carries the stream key")

        # Sets through the update protocol reach the running decoder.
        web2, stream2 = free_port(), free_port(socket.SOCK_DGRAM)
        status, _, _ = request(web_port, "POST", "/update-1/525,0,0,0,0,0,%s/4647,0,0,0,0,0,%s/6672,0,0,0,0,2,0/"
                               % (typed(str(web2)), typed(str(stream2))))
        check(status == "HTTP/1.0 200 OK", "update set: " + status)
        check(wait(lambda: udp_port_taken(stream2)), "the decoder does not receive on the stream port set by update")
        # And through the JSON protocol.
        web3, stream3 = free_port(), free_port(socket.SOCK_DGRAM)
        status, _, body = request(web_port, "POST", '/json-1/{"525":{"new_value":"%d"},"4647":{"new_value":"%d"},'
                                  '"8213":{"new_value":"19200"}}' % (web3, stream3))
        check(status == "HTTP/1.0 200 OK" and b'"value": "%d"' % web3 in body, "json set: %s %r" % (status, body[:200]))
        check(wait(lambda: udp_port_taken(stream3)), "the decoder does not receive on the stream port set by json")
        check(wait(lambda: not udp_port_taken(stream2)), "the old stream port stays open")

        # Cross-site requests are refused.
        status, _, _ = request(web_port, "GET", '/json-1/{"525":{"new_value":"1234"}}')
        check(status.startswith("HTTP/1.0 403"), "a set by GET is not refused: " + status)
        status, _, _ = request(web_port, "GET", "/update-1/525,0,0,0,0,0,49/")
        check(status.startswith("HTTP/1.0 403"), "an update set by GET is not refused: " + status)
        status, _, _ = request(web_port, "POST", '/json-1/{"525":{"new_value":"1234"}}',
                               {"Origin": "http://evil.example"})
        check(status.startswith("HTTP/1.0 403"), "a foreign Origin is not refused: " + status)
        status, _, _ = request(web_port, "POST", '/json-1/{"525":{}}',
                               {"Host": "evil.example:%d" % web_port, "Origin": "http://evil.example:%d" % web_port})
        check(status.startswith("HTTP/1.0 403"), "a foreign Host is not refused: " + status)
        status, _, body = request(web_port, "GET", '/json-1/{"525":{}}')
        check(status == "HTTP/1.0 200 OK" and b'"value": "%d"' % web3 in body, "a read by GET is refused")

        backup_file = json_route_as_scripts_read_it(program, web_port, ids)
        replies_name_every_member_once(web_port, ids)
        busy_port = settings_that_cut_the_web_off_are_refused(program, web_port, web3)
    finally:
        status = program.stop(10)
        check(status is not None, "the program did not stop within 10 s")
        check(status in (0, None), "the program did not end with status 0")

    saved = open(program.ini, encoding="latin-1").read()
    check(backup_file is not None and backup_file.encode("cp1252").decode("latin-1") in saved,
          "the settings file lacks the text set in UTF-8, in the program's 8-bit text")
    for line in ("Port=%d" % web3, "Karvex Quillmux Port=%d" % stream3, "De-emphasis time=75",
                 "Karvex Quillmux GPS NMEA device baud rate=19200", "Enable web interface=1"):
        check(line in saved, "settings file lacks " + line)
    saved_web_ports = re.findall(r"^Port=(\d+)$", saved, re.M)
    check(saved_web_ports == [str(web3)], "the settings file's web port is %r, not %d (a port in use was %r)"
          % (saved_web_ports, web3, busy_port))

if failures:
    sys.exit(1)
print("web exchange test passed")
