#!/usr/bin/env python3
"""Generate the decoder's parameter tables (params/generated/*).

The decoder's parameter tree is one ordered list of 104 entries. The tree
builder, the copy into the decoder settings, the refresh walk and the
enabled-state pass are four expansions of that one list, so all four are
driven by one generated row per list position. The rows, the decoder settings
record, the fixed option lists, the golden tree dump and the golden default
settings file all come from the parameter tables (Markdown tables) in the
file given with --tables; the generated files are committed so the build
never reads that file.

Usage:
    tools/gen_param_tables.py --tables FILE [--root DIR] [--check]

--check compares instead of writing and exits 1 on a difference.

Where a table's own values are unsound this script overrides them, each
override listed below under "Overrides" with its reason.
"""
import argparse
import pathlib
import re
import struct
import sys

POSITIONS = 104

CROSS_REFERENCE = re.compile(r"\s*\([A-Za-z]+ \d+(\.\d+)+(, \d+(\.\d+)+)*\)")

# ---------------------------------------------------------------------------
# Overrides of the tables' values (each one a repaired fault).
# ---------------------------------------------------------------------------
# Ports: 16-bit, 1 to 65535; a wider range lets 70000 bind port 4464.
PORT_RANGE = (1, 65535)
PORT_IDS = {525, 4647}
# The short-drop thresholds are fractions (0 to 0.5) of the measurement
# window. Defaults of 25 and 20 lie far outside that range and can never
# trigger; keep the intended 25 s and 20 s of the default 180 s window.
THRESHOLD_DEFAULTS = {7968: ("25.0f / 180.0f", 25.0 / 180.0), 7969: ("20.0f / 180.0f", 20.0 / 180.0)}
# Stream secrets are shown only as masked password fields.
SECRET_IDS = {5350, 11284, 11286}
# The tables state no start value for the scope time settings. The three
# waveform scopes start at 0.025 s, a span short enough for the fade display
# (at most 0.06 s). The MPX spectrum's value is no time span it shows (its
# window is its own), so it keeps the shortest valid time, 0.0025 s: the file
# text is limited to 0.0025 .. 10 s when read back, and a start value outside
# that range would change after the first save and restart.
WAVE_DEFAULT = 0.025
MPX_DEFAULT = 0.0025

CLASS_KIND = {
    "PHr": "Header", "PSubLevel": "SubLevel", "PBr": "LineBreak", "PBool": "Bool",
    "PEnum": "Enum", "PFloat": "Float", "PFloatDb": "FloatDb", "PTilt": "Tilt",
    "PInt": "Int", "PDec": "Dec", "PString": "Text", "PWave": "Wave", "PMpx": "Mpx",
    "PButton": "Button", "PQmuxReceiver": "ReceiverStatus", "PKarvexKoekError": "ErrorList",
}
TYPE_CODE = {
    "PHr": 40, "PSubLevel": 14, "PBr": 41, "PBool": 2, "PEnum": 11, "PFloat": 3,
    "PFloatDb": 4, "PTilt": 7, "PInt": 8, "PDec": 10, "PString": 16, "PWave": 21,
    "PMpx": 23, "PButton": 30, "PQmuxReceiver": 51, "PKarvexKoekError": 50,
}
VALUE_CLASSES = {"PBool", "PEnum", "PFloat", "PFloatDb", "PTilt", "PInt", "PDec", "PString", "PWave", "PMpx"}

SECTIONS = [
    (0, "WebInterface", "Web interface"),
    (10, "FmOutput", "FM output sound card"),
    (32, "DemodulatedOutput", "Demodulated output sound card"),
    (39, "Decoder", "Karvex Quillmux Decoder"),
]

OPTION_LISTS = {
    "output devices": "OutputDevices", "network interfaces": "NetworkInterfaces",
    "de-emphasis": "DeEmphasis", "test tones": "TestTones", "NMEA ports": "NmeaPorts",
    "baud rates": "BaudRates",
}

# Enabled-state rules, from the rule column to (rule, referenced ID).
RULES = [
    (r"^always$", "Always", None),
    (r"^W$", "Web", None),
    (r"^D$", "Decoder", None),
    (r"^D and B$", "DecoderAndBackup", None),
    (r"^S$", "ShortDrops", None),
    (r"^G$", "Gps", None),
    (r"^on\(`(\w+)`\)$", "On", 1),
    (r"^`(\w+)` is enabled \(its value is not looked at\)$", "EnabledOf", 1),
    (r"^G and on\(`(\w+)`\)$", "GpsAndOn", 1),
    (r"^G and not on\(`(\w+)`\)$", "GpsAndNotOn", 1),
    (r"^G and the value of `(\w+)` is -1 .*$", "GpsAndCustomNmea", 1),
    (r"^D, and the value of `(\w+)` > 0, and the value of `\w+` > 0$", "MeasuredLoss", 1),
    (r"^D and `streamKeyAvailable`$", "DecoderAndKeyAvailable", None),
    (r"^`qmuxPassword` is not empty$", "PasswordTyped", None),
    (r"^`qmuxHash` is not empty$", "HashTyped", None),
]
CONDITIONS = {"W": "Web", "D": "Decoder", "B": "Backup", "S": "ShortDrops", "G": "Gps"}

ROW = re.compile(r"^\|(.*)\|\s*$")


def cells(line):
    m = ROW.match(line)
    if not m:
        return None
    return [c.strip() for c in m.group(1).split("|")]


def table_after(lines, header_prefix):
    """Rows of the Markdown table whose header row starts with header_prefix."""
    for i, line in enumerate(lines):
        if line.startswith(header_prefix):
            rows = []
            for row in lines[i + 2:]:
                c = cells(row)
                if c is None:
                    break
                rows.append(c)
            return rows
    sys.exit(f"table not found: {header_prefix!r}")


def lines_after(lines, start_prefix):
    for i, line in enumerate(lines):
        if line.startswith(start_prefix):
            return lines[i + 1:]
    sys.exit(f"paragraph not found: {start_prefix!r}")


def quoted(text):
    return re.findall(r'"([^"]*)"', text)


def unquote(text):
    return text.strip().strip("`").strip('"')


def to_cp1252(text):
    return text.encode("cp1252")


def c_string(text):
    """A C string literal holding the Windows code page bytes of text."""
    if text is None:
        return "nullptr"
    out = '"'
    for byte in to_cp1252(text):
        ch = chr(byte)
        if byte >= 0x80:
            out += f'\\x{byte:02X}" "'
        elif ch in '"\\':
            out += "\\" + ch
        else:
            out += ch
    out += '"'
    return out.replace(' ""', "")


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def float_file_text(value):
    text = "%.09f" % f32(value)
    text = text.rstrip("0").rstrip(".")
    return text or "0"


# ---------------------------------------------------------------------------
# Parsing
# ---------------------------------------------------------------------------

def parse_tree(lines):
    rows = table_after(lines, "| Pos | ID | Catalogue name | Class |")
    if len(rows) != POSITIONS:
        sys.exit(f"tree has {len(rows)} rows, expected {POSITIONS}")
    tree = []
    for pos, c in enumerate(rows):
        if int(c[0]) != pos:
            sys.exit(f"tree row {pos} numbered {c[0]}")
        cls = unquote(c[3])
        if cls not in CLASS_KIND:
            sys.exit(f"unknown class {cls} at {pos}")
        tree.append({
            "pos": pos, "id": int(c[1]), "name": unquote(c[2]), "class": cls,
            "group": c[4], "key": None if c[5] == "-" else unquote(c[5]),
            "short": None if c[6] == "-" else unquote(c[6]),
            "default": c[7], "range": c[8], "other": c[9],
        })
    return tree


def parse_formats(lines):
    formats = {}
    for line in lines_after(lines, "Display formats by ID"):
        if line.startswith("Fixed option lists"):
            break
        m = re.match(r"^- (\d+): (.*)$", line)
        if m:
            formats[int(m.group(1))] = quoted(m.group(2))
    return formats


def parse_options(lines):
    lists = {}
    de = table_after(lines[lines.index(next(l for l in lines if l.startswith("De-emphasis (ID 6672)"))):],
                     "| value | settings-file text | label |")
    lists["DeEmphasis"] = [(int(r[0]), unquote(r[1]), unquote(r[2])) for r in de]
    start = lines.index(next(l for l in lines if l.startswith("Test tones (ID 10175)")))
    tt = table_after(lines[start:], "| value | settings-file text | label |")
    lists["TestTones"] = [(int(r[0]), unquote(r[1]), unquote(r[2])) for r in tt]
    nmea = next(l for l in lines if l.startswith("NMEA ports (ID 6759)"))
    m = re.search(r'value (-?\d+) with text "([^"]+)" and label "([^"]+)", then values (\d+) to (\d+) '
                  r'with text and label "([A-Z]+)\d+" to', nmea)
    if not m:
        sys.exit("NMEA port list not understood")
    rows = [(int(m.group(1)), m.group(2), m.group(3))]
    for n in range(int(m.group(4)), int(m.group(5)) + 1):
        rows.append((n, f"{m.group(6)}{n}", f"{m.group(6)}{n}"))
    lists["NmeaPorts"] = rows
    baud = next(l for l in lines if l.startswith("Baud rates (ID 8213)"))
    rates = [int(x) for x in baud.split(":", 1)[1].replace(".", "").split(",")]
    lists["BaudRates"] = [(r, str(r), str(r)) for r in rates]
    return lists


def parse_settings_fields(lines):
    rows = table_after(lines, "| field | type | default | source (ID, catalogue name) | meaning |")
    fields = []
    for c in rows:
        name = unquote(c[0])
        ctype = c[1]
        m = re.match(r"^(\d+)", c[3])
        source = int(m.group(1)) if m else None
        fields.append({"name": name, "type": ctype, "default": c[2], "source": source, "meaning": c[4]})
    return fields


def parse_forward_walk(lines):
    rows = table_after(lines, "| step | position | parameter (ID, class) | action |")
    steps = {}
    for c in rows:
        if c[0] == "section":
            continue
        pos = int(c[1])
        ident = int(re.match(r"^(\d+)", c[2]).group(1))
        steps[pos] = {"id": ident, "action": c[3]}
    return steps


def parse_refresh_walk(lines):
    rows = table_after(lines, "| position | parameter (ID) | what the walk does |")
    steps = {}
    for c in rows:
        ident = int(re.search(r"(\d+)\)?\s*(,|$)", c[1]).group(1)) if "(" in c[1] else int(c[1].split(",")[0])
        steps[int(c[0])] = {"id": ident, "action": c[2]}
    return steps


def parse_enable_rules(lines):
    rows = table_after(lines, "| position | parameter (ID) | enabled when |")
    rules = {}
    for c in rows:
        m = re.search(r"\((\d+)\)", c[1]) or re.match(r"^(\d+)", c[1])
        rules[int(c[0])] = {"id": int(m.group(1)), "rule": c[2]}
    conditions = {}
    for line in lines:
        m = re.match(r"^- ([WDBSG]) = .*, after position (\d+);?\.?$", line)
        if m:
            conditions[int(m.group(2))] = CONDITIONS[m.group(1)]
    if len(conditions) != 5:
        sys.exit("enabled-state conditions not found")
    return rules, conditions


# ---------------------------------------------------------------------------
# Model of one row
# ---------------------------------------------------------------------------

def section_of(pos):
    current = SECTIONS[0]
    for s in SECTIONS:
        if pos >= s[0]:
            current = s
    return current


def parse_other(text):
    out = {"notEditable": False, "notSaved": False, "notComparable": False, "notPresetMember": False,
           "boxWidth": 0, "boxHeight": 0}
    if text == "-":
        return out
    for part in re.split(r";\s*", text):
        part = part.strip()
        if part == "not editable":
            out["notEditable"] = True
        elif part == "not saved":
            out["notSaved"] = True
        elif part == "not comparable":
            out["notComparable"] = True
        elif part == "not a preset member":
            out["notPresetMember"] = True
        elif part.startswith("box width "):
            out["boxWidth"] = int(part.split()[-1])
        elif part.startswith("box height "):
            out["boxHeight"] = int(part.split()[-1])
        else:
            sys.exit(f"unknown setting {part!r}")
    return out


def number(text):
    return float(text.replace(",", ""))


def build_rows(tree, formats, fields_by_source, forward, refresh, rules, conditions, names_to_id):
    rows = []
    for t in tree:
        pos, ident, cls = t["pos"], t["id"], t["class"]
        r = {
            "pos": pos, "id": ident, "name": t["name"], "class": cls, "kind": CLASS_KIND[cls],
            "typeCode": TYPE_CODE[cls], "section": section_of(pos),
            "key": t["key"], "short": t["short"], "formats": [], "level": 0,
            "defaultFrom": "None", "defaultNumber": 0.0, "defaultText": None, "defaultExpr": None,
            "minimum": 0.0, "maximum": 0.0, "digits": 0, "curve": 1.0, "maxLength": 0,
            "options": "None", "switch": False,
            "lowText": None, "lowAt": 0.0, "highText": None, "highAt": 0.0,
            "multiplier": 0.0, "windowMultiplier": False,
            "history": 0, "slotOffset": 0, "linkedWave": -1, "action": "None",
            "secret": ident in SECRET_IDS, "field": None,
            "forward": "None", "refresh": "None", "reapply": False,
            "rule": "Keep", "ruleRef": -1, "condition": "None",
        }
        r.update(parse_other(t["other"]))
        rng, default = t["range"], t["default"]

        if cls == "PHr":
            r["formats"] = quoted(rng)
        elif cls == "PSubLevel":
            m = re.match(r"^level (\d+); menu names (.*)$", rng)
            r["level"] = int(m.group(1))
            r["formats"] = quoted(m.group(2))
        elif cls == "PBr":
            r["formats"] = [""]
        elif cls in VALUE_CLASSES or cls == "PButton":
            r["formats"] = formats.get(ident, [])
            if cls != "PWave" and cls != "PMpx" and not r["formats"]:
                sys.exit(f"no display format for {ident}")

        if cls == "PBool":
            r["switch"] = rng == "switch"
        elif cls in ("PFloat", "PFloatDb", "PTilt"):
            m = re.match(r"^(-?[\d.]+) to (-?[\d.]+)(?: \(seconds\))?, (\d+) digits?(?:, curve (\d+))?", rng)
            if cls == "PFloatDb":
                m2 = re.search(r"(\d+) digits", rng)
                r["minimum"], r["maximum"], r["digits"] = 0.00001, 1.0, int(m2.group(1))
            else:
                if not m:
                    sys.exit(f"range of {ident} not understood: {rng}")
                r["minimum"], r["maximum"], r["digits"] = number(m.group(1)), number(m.group(2)), int(m.group(3))
                r["curve"] = float(m.group(4)) if m.group(4) else 1.0
            m = re.search(r'low text "([^"]+)" at ([\d.]+)', rng)
            if m:
                r["lowText"], r["lowAt"] = m.group(1), number(m.group(2))
            m = re.search(r'high text "([^"]+)" at ([\d.]+)', rng)
            if m:
                r["highText"], r["highAt"] = m.group(1), number(m.group(2))
            if "multiplier = value of ID 7967" in rng:
                r["windowMultiplier"] = True
            m = re.search(r"multiplier (\d+)", rng)
            if m:
                r["multiplier"] = number(m.group(1))
        elif cls in ("PDec", "PInt"):
            m = re.match(r"^(\d+) to (\d+)", rng)
            r["minimum"], r["maximum"] = number(m.group(1)), number(m.group(2))
            m = re.search(r"(\d+) digits", rng)
            r["digits"] = int(m.group(1)) if m else 0
            if ident in PORT_IDS:
                r["minimum"], r["maximum"] = PORT_RANGE
        elif cls == "PString":
            r["maxLength"] = int(re.match(r"^at most (\d+) characters", rng).group(1))
        elif cls == "PEnum":
            r["options"] = OPTION_LISTS[rng.split("options: ", 1)[1]]
        elif cls in ("PWave", "PMpx"):
            r["history"] = 1 if "second sample history" in rng else 0
            if "history slot offset 1" in rng:
                r["slotOffset"] = 1
            m = re.search(r"linked wave parameter ID (\d+)", rng)
            if m:
                r["linkedWave"] = int(m.group(1))
        elif cls == "PButton":
            r["action"] = {"action `setStreamPasswordAction`": "StreamPassword",
                           "action `setStreamKeyAction`": "StreamKey"}[rng]

        # Defaults and the field each value is copied into.
        field = fields_by_source.get(ident)
        if cls in VALUE_CLASSES:
            if field is not None:
                r["field"] = field
                r["defaultFrom"] = "Field"
            elif default.startswith("measured loss"):
                r["defaultFrom"] = "MeasuredLoss"
            elif default.startswith("`receptionState`"):
                r["defaultFrom"] = "ReceptionState"
            elif default.startswith("`outputState`"):
                r["defaultFrom"] = "OutputState"
            elif cls in ("PWave", "PMpx"):
                r["defaultFrom"] = "Literal"
                r["defaultNumber"] = WAVE_DEFAULT if cls == "PWave" else MPX_DEFAULT
            elif cls == "PString" and default.startswith('"'):
                r["defaultFrom"] = "Literal"
                r["defaultText"] = unquote(default)
            else:
                sys.exit(f"default of {ident} not understood: {default}")
        rows.append(r)

    by_id = {r["id"]: r for r in rows}

    # The copy into the decoder settings.
    for pos, step in forward.items():
        r = rows[pos]
        if r["id"] != step["id"]:
            sys.exit(f"copy walk pairs position {pos} with {step['id']}, tree has {r['id']}")
        action = step["action"]
        if "re-applies" in action:
            r["reapply"] = True
        if "setActiveUnlessFollowing" in action:
            r["forward"] = "ActivateHeader"
        elif "taken (mark cleared) and dropped" in action:
            r["forward"] = "DiscardText"
        elif "interface-address step" in action:
            r["forward"] = "InterfaceAddress"
        elif "qmuxFeedbackLossmeasurement" in action:
            r["forward"] = "WindowMultiplierAndLoss"
        elif "setMultiplier" in action:
            r["forward"] = "WindowMultiplier"
        elif "first half of the key step" in action:
            r["forward"] = "KeyRemember"
        elif "second half of the key step" in action:
            r["forward"] = "KeyHandOver"
        m = re.search(r"→ (?:model )?`(\w+)`", action)
        if m:
            if r["field"] is None or r["field"]["name"] != m.group(1):
                sys.exit(f"copy walk stores position {pos} in {m.group(1)}, fields say {r['field']}")
        elif r["field"] is not None:
            sys.exit(f"position {pos} has field {r['field']['name']} but the walk does not copy it")
    for r in rows:
        if r["field"] is not None and r["pos"] not in forward:
            sys.exit(f"field {r['field']['name']} is never copied")

    # The refresh walk.
    for pos, step in refresh.items():
        r = rows[pos]
        if r["id"] != step["id"]:
            sys.exit(f"refresh walk pairs position {pos} with {step['id']}, tree has {r['id']}")
        action = step["action"]
        if "setActiveUnlessFollowing" in action:
            r["refresh"] = "ActivateHeader"
        elif "interface address lookup" in action:
            r["refresh"] = "InterfaceAddress"
        elif "qmuxFeedbackLossmeasurement" in action:
            r["refresh"] = "WindowMultiplierAndLoss"
        elif "threshold clamp" in action:
            r["refresh"] = "WindowMultiplierAndClamp"
        elif "setMultiplier" in action:
            r["refresh"] = "WindowMultiplier"
        elif "index 32 := 0" in action:
            r["refresh"] = "KeyTerminate"
        # Every attribute the refresh walk sets must be one the builder set.
        for setter, flag in (("setComparable", "notComparable"), ("setSaved", "notSaved"),
                             ("setEditable", "notEditable"), ("setPresetMember", "notPresetMember")):
            if setter in action and not r[flag]:
                sys.exit(f"refresh walk sets {setter} at {pos}, which the tree does not")
        if re.search(r"boxWidthPercent|boxHeightPercent|set(Comparable|Saved|Editable|PresetMember)", action):
            if not r["reapply"]:
                sys.exit(f"refresh walk re-applies attributes at {pos}, the copy walk does not")
    for r in rows:
        if r["reapply"] and r["pos"] not in refresh:
            sys.exit(f"copy walk re-applies attributes at {r['pos']}, the refresh walk does not")

    # The enabled-state pass.
    for pos, entry in rules.items():
        r = rows[pos]
        if r["id"] != entry["id"]:
            sys.exit(f"enabled-state pass pairs position {pos} with {entry['id']}, tree has {r['id']}")
        for pattern, rule, group in RULES:
            m = re.match(pattern, entry["rule"])
            if m:
                r["rule"] = rule
                if group:
                    r["ruleRef"] = names_to_id[m.group(group)]
                break
        else:
            sys.exit(f"rule at {pos} not understood: {entry['rule']}")
    for pos, cond in conditions.items():
        rows[pos]["condition"] = cond

    for ident, (expr, value) in THRESHOLD_DEFAULTS.items():
        by_id[ident]["field"]["override"] = (expr, value)
    return rows


# ---------------------------------------------------------------------------
# Decoder settings record
# ---------------------------------------------------------------------------

def field_decl(f):
    t = f["type"]
    name = f["name"]
    d = f["default"]
    if "override" in f:
        expr = f["override"][0]
        return f"float {name} = {expr};", "Float", 4
    if t == "bool":
        return f"bool {name} = {d};", "Bool", 1
    if t == "int":
        return f"int32_t {name} = {d};", "Int", 4
    if t == "float":
        value = d if "." in d else d + ".0"
        return f"float {name} = {value}f;", "Float", 4
    m = re.match(r"char\[(\d+)\]", t)
    if m:
        return f'char {name}[{m.group(1)}] = "";', "Text", int(m.group(1))
    sys.exit(f"field type {t} not understood")


def field_default_value(f):
    if "override" in f:
        return f["override"][1]
    t, d = f["type"], f["default"]
    if t == "bool":
        return d == "true"
    if t in ("int", "float"):
        return float(d)
    return ""


# Fields outside the decoder settings record that the copy writes.
WEB_FIELDS = [
    {"name": "webserverEnable", "type": "bool", "default": "true", "source": 524},
    {"name": "webserverPort", "type": "int", "default": "8080", "source": 525},
    {"name": "webServerWhitelist", "type": "char[1025]", "default": "/0", "source": 4121},
]
STATUS_FIELDS = [
    ("gpsLock", 11771, "bool"), ("gpsLockText", 13034, "char[65]"), ("streamTimeLock", 13030, "bool"),
    ("streamTimeText", 13031, "char[65]"), ("nmeaLock", 13024, "bool"), ("nmeaText", 13025, "char[65]"),
    ("pulseLock", 13026, "bool"), ("pulseText", 13027, "char[65]"), ("loopbackLock", 13028, "bool"),
    ("loopbackText", 13029, "char[65]"), ("resampleText", 13032, "char[65]"),
    ("bufferFillingText", 13033, "char[65]"),
]


def collect_fields(settings_fields):
    by_source = {}
    for f in settings_fields:
        f["owner"] = "Decoder"
        if f["source"] is not None:
            by_source[f["source"]] = f
    for f in WEB_FIELDS:
        f = dict(f)
        f["owner"] = "WebServer"
        by_source[f["source"]] = f
    for name, src, t in STATUS_FIELDS:
        by_source[src] = {"name": name, "type": t, "default": "false" if t == "bool" else "",
                          "source": src, "owner": "Status"}
    return by_source


# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------

HEADER = "// Generated by tools/gen_param_tables.py; do not edit.\n"


def fmt_float(v):
    if v == int(v) and abs(v) < 1e9:
        return f"{v:.1f}"
    return repr(v)


def field_ref(f):
    if f is None:
        return "{}"
    owner = {"Decoder": "DecoderSettings", "WebServer": "WebServerSettings", "Status": "GpsStatusValues"}[f["owner"]]
    return f"QMX_FIELD({f['owner']}, {owner}, {f['name']})"


def emit_rows(rows):
    out = [HEADER,
           "// One row per position of the decoder's parameter list, in list order.\n",
           "// Included by params/decoder_tree_table.cpp.\n\n"]
    for r in rows:
        sec = r["section"][1]
        out.append(f"// {r['pos']}: {r['name'] if r['name'] != '-' else '(no catalogue name)'}\n")
        items = [
            f".position = {r['pos']}", f".id = {r['id']}", f".kind = Kind::{r['kind']}",
            f".typeCode = {r['typeCode']}", f".section = Section::{sec}",
        ]
        if r["key"] is not None or r["class"] in VALUE_CLASSES:
            items.append(f".key = {c_string(r['key'] or '')}")
        if r["short"] is not None or r["class"] in VALUE_CLASSES:
            items.append(f".shortKey = {c_string(r['short'] or '')}")
        formats = r["formats"]
        if formats:
            items.append(".formats = {" + ", ".join(c_string(x) for x in formats) + "}")
            items.append(f".formatCount = {len(formats)}")
        if r["class"] == "PSubLevel":
            items.append(f".level = {r['level']}")
        if r["class"] in VALUE_CLASSES:
            items.append(f".defaultFrom = DefaultFrom::{r['defaultFrom']}")
            if r["defaultFrom"] == "Literal":
                if r["defaultText"] is not None:
                    items.append(f".defaultText = {c_string(r['defaultText'])}")
                else:
                    items.append(f".defaultNumber = {fmt_float(r['defaultNumber'])}")
        if r["class"] in ("PFloat", "PFloatDb", "PTilt", "PInt", "PDec"):
            items.append(f".minimum = {fmt_float(r['minimum'])}")
            items.append(f".maximum = {fmt_float(r['maximum'])}")
            items.append(f".digits = {r['digits']}")
        if r["curve"] != 1.0:
            items.append(f".curve = {fmt_float(r['curve'])}f")
        if r["maxLength"]:
            items.append(f".maxLength = {r['maxLength']}")
        if r["options"] != "None":
            items.append(f".options = OptionList::{r['options']}")
        if r["switch"]:
            items.append(".switchStyle = 1")
        if r["lowText"] is not None:
            items.append(f".lowText = {c_string(r['lowText'])}")
            items.append(f".lowAt = {fmt_float(r['lowAt'])}f")
        if r["highText"] is not None:
            items.append(f".highText = {c_string(r['highText'])}")
            items.append(f".highAt = {fmt_float(r['highAt'])}f")
        if r["multiplier"]:
            items.append(f".multiplier = {fmt_float(r['multiplier'])}f")
        if r["windowMultiplier"]:
            items.append(".windowMultiplier = true")
        if r["class"] in ("PWave", "PMpx"):
            items.append(f".history = {r['history']}")
            if r["slotOffset"]:
                items.append(f".historySlotOffset = {r['slotOffset']}")
            if r["linkedWave"] >= 0:
                items.append(f".linkedWaveId = {r['linkedWave']}")
        if r["action"] != "None":
            items.append(f".action = ButtonAction::{r['action']}")
        for flag in ("notEditable", "notSaved", "notComparable", "notPresetMember"):
            if r[flag]:
                items.append(f".{flag} = true")
        if r["secret"]:
            items.append(".secret = true")
        if r["boxWidth"]:
            items.append(f".boxWidth = {r['boxWidth']}")
        if r["boxHeight"]:
            items.append(f".boxHeight = {r['boxHeight']}")
        if r["field"] is not None:
            items.append(f".field = {field_ref(r['field'])}")
        if r["forward"] != "None":
            items.append(f".copyStep = WalkStep::{r['forward']}")
        if r["refresh"] != "None":
            items.append(f".refreshStep = WalkStep::{r['refresh']}")
        if r["reapply"]:
            items.append(".reapplyAttributes = true")
        items.append(f".rule = EnableRule::{r['rule']}")
        if r["ruleRef"] >= 0:
            items.append(f".ruleRef = {r['ruleRef']}")
        if r["condition"] != "None":
            items.append(f".sets = Condition::{r['condition']}")
        out.append("{" + ",\n    ".join(items) + "},\n")
    return "".join(out)


def emit_options(lists):
    out = [HEADER, "// The fixed option lists of the choice parameters.\n",
           "// Included by params/decoder_tree_table.cpp.\n\n"]
    names = {"DeEmphasis": "kDeEmphasisOptions", "TestTones": "kTestToneOptions",
             "NmeaPorts": "kNmeaPortOptions", "BaudRates": "kBaudRateOptions"}
    for key, cname in names.items():
        out.append(f"const OptionRow {cname}[{len(lists[key])}] = {{\n")
        for value, text, label in lists[key]:
            out.append(f"    {{{value}, {c_string(text)}, {c_string(label)}}},\n")
        out.append("};\n\n")
    return "".join(out)


def emit_settings_fields(settings_fields):
    out = [HEADER, "// The fields of DecoderSettings in declaration order, with their defaults.\n",
           "// Included inside the struct by params/decoder_settings.h.\n\n"]
    for f in settings_fields:
        decl, _, _ = field_decl(f)
        src = f"from parameter {f['source']}" if f["source"] is not None else "derived"
        meaning = re.sub(r"`", "", f["meaning"])
        # A cross-reference in parentheses (one word and dotted numbers,
        # "(Word 1.23)" or "(Words 1.2, 3.4)") points into the tables' own
        # text; the comment does without it.
        meaning = CROSS_REFERENCE.sub("", meaning)
        if "override" in f:
            meaning += ", as a fraction of the measurement window"
        out.append(f"// {meaning} ({src})\n{decl}\n")
    out.append("\n#define QUILLMUX_DECODER_SETTINGS_FIELDS(X) \\\n")
    for f in settings_fields:
        _, kind, _ = field_decl(f)
        out.append(f"    X({f['name']}, {kind}) \\\n")
    out.append("    /* end */\n")
    return "".join(out)


def golden_tree(rows, lists):
    """The expected dump of the built tree with the defaults and no devices."""
    out = ["# pos id kind typeCode section key shortKey saved editable comparable presetMember "
           "boxWidth boxHeight valueText\n"]
    for r in rows:
        cls = r["class"]
        value_param = cls in VALUE_CLASSES
        saved = value_param and not r["notSaved"]
        editable = value_param and not r["notEditable"]
        if cls == "PButton":
            editable = True
        comparable = value_param and not r["notComparable"]
        preset = saved and not r["notPresetMember"]
        width = r["boxWidth"] or 100
        height = r["boxHeight"] or 50
        vt = ""
        if value_param:
            vt = default_value_text(r, lists)
        section = r["section"][2] if value_param else ""
        key = r["key"] or "" if value_param else ""
        short = r["short"] or "" if value_param else ""
        out.append("|".join(str(x) for x in [
            r["pos"], r["id"], r["kind"], r["typeCode"], section, key, short, int(saved), int(editable),
            int(comparable), int(preset), width, height, vt]) + "\n")
    return "".join(out)


def default_value_text(r, lists):
    cls = r["class"]
    if r["defaultFrom"] == "Field":
        f = r["field"]
        value = field_default_value(f) if f["owner"] != "WebServer" else {
            "webserverEnable": True, "webserverPort": 8080.0, "webServerWhitelist": "/0"}[f["name"]]
    elif r["defaultFrom"] in ("MeasuredLoss", "ReceptionState", "OutputState"):
        value = 0.0
    elif r["defaultText"] is not None:
        value = r["defaultText"]
    else:
        value = r["defaultNumber"]
    if cls == "PBool":
        return "1" if value else "0"
    if cls in ("PInt", "PDec"):
        return str(int(value))
    if cls in ("PFloat", "PFloatDb", "PTilt"):
        return float_file_text(value)
    if cls in ("PWave", "PMpx"):
        return "%f" % f32(value)
    if cls == "PString":
        return value
    if cls == "PEnum":
        rows = lists.get(r["options"], [])
        match = [row for row in rows if row[0] == int(value)]
        return match[-1][1] if match else ""
    sys.exit(f"no value text for {cls}")


def golden_settings_file(rows, lists):
    sections = {}
    for r in rows:
        cls = r["class"]
        # A parameter without a settings name has no line in the file.
        if cls not in VALUE_CLASSES or r["notSaved"] or not r["key"]:
            continue
        text = default_value_text(r, lists)
        if cls == "PString":
            text = text.replace("\\", "\\\\")
        sections.setdefault(to_cp1252(r["section"][2]), {})[to_cp1252(r["key"] or "")] = to_cp1252(text)
    out = b""
    for s in sorted(sections):
        out += b"[" + s + b"]\r\n"
        for k in sorted(sections[s]):
            out += k + b"=" + sections[s][k] + b"\r\n"
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tables", required=True, type=pathlib.Path)
    ap.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()

    lines = args.tables.read_text(encoding="utf-8").splitlines()
    tree = parse_tree(lines)
    formats = parse_formats(lines)
    lists = parse_options(lines)
    settings_fields = parse_settings_fields(lines)
    forward = parse_forward_walk(lines)
    refresh = parse_refresh_walk(lines)
    rules, conditions = parse_enable_rules(lines)
    names_to_id = {t["name"]: t["id"] for t in tree if t["name"] != "-"}
    fields_by_source = collect_fields(settings_fields)
    rows = build_rows(tree, formats, fields_by_source, forward, refresh, rules, conditions, names_to_id)

    outputs = {
        "params/generated/decoder_tree_rows.inc": emit_rows(rows).encode(),
        "params/generated/option_lists.inc": emit_options(lists).encode(),
        "params/generated/decoder_settings_fields.inc": emit_settings_fields(settings_fields).encode(),
        "tests/params/data/decoder_tree_golden.txt": golden_tree(rows, lists).encode("cp1252"),
        "tests/params/data/default_settings.ini": golden_settings_file(rows, lists),
    }
    stale = False
    for rel, data in outputs.items():
        path = args.root / rel
        if args.check:
            if not path.exists() or path.read_bytes() != data:
                print(f"stale: {rel}")
                stale = True
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
    sys.exit(1 if stale else 0)


if __name__ == "__main__":
    main()
