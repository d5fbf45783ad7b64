// The browser's reply parser on the server's golden update records (the
// fixture the C++ record tests check the server against): every record is
// read whole, in order, with what the page shows from it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const Q = require("../../../web/files/modern/js/objectsloader-min.js");
const T = { WAVE: 1, MPX: 2, SLIDER: 10, BOOL_CHECK: 11, HEX: 12, DEC: 13, STRING: 14, ENUM: 15, BOOL_SWITCH: 16,
    ENUMACTION2: 17, BUTTON: 20, KARVEXKOEKERROR: 23, QUILLMUXRECEIVER: 24, HEADER: 25, BOOL_STATUS: 28 };

const cases = new Map();
for (const line of readFileSync(new URL("../fixtures/update_records.txt", import.meta.url), "latin1").split("\n")) {
    if (line.startsWith("#") || !line.includes("|")) continue;
    const [name, target, , words] = line.split("|").map((s) => s.trim());
    cases.set(name, { target, words: Uint16Array.from(words ? words.split(/\s+/).map(Number) : []) });
}

test("every golden reply parses into whole records with the requested IDs", () => {
    assert.ok(cases.size > 10);
    for (const [name, c] of cases) {
        const reported = [];
        const records = Q.parseReply(c.words, (m) => reported.push(m));
        assert.deepEqual(reported, [], name);
        const requested = c.target.split("/").slice(2).filter(Boolean).map((g) => Number(g.split(",")[0]));
        for (const record of records) {
            assert.ok(requested.includes(record.id), `${name}: record of ${record.id}`);
            assert.doesNotThrow(() => Q.decodeRecord(record, T), name);
        }
        if (c.words.length === 0) assert.equal(records.length, 0, name);
        else assert.ok(records.length > 0, name);
    }
});

test("what the page shows from golden records", () => {
    const state = (name) => Q.decodeRecord(Q.parseReply(cases.get(name).words)[0], T);
    const expected = {
        bool_switch_set_on: { value: true, enabled: true, editable: true },
        bool_check_set_off: { value: false },
        dec_typed_port: { text: "8081" },
        enum_set_75: { value: 2 },
        string_set_hi: { text: "Hi" },
        string_low_bits_abc: { text: "abc" },
        password_masked: { text: "*" },
        stream_key_not_editable: { text: "", editable: false },
        int_slider_setup: { steps: 2, position: 1, defaultPosition: 0, text: "1", numberText: "1" },
        button_press: { enabled: true },
        header_forced: { visible: true, editable: false },
    };
    for (const [name, fields] of Object.entries(expected)) {
        const s = state(name);
        for (const [key, value] of Object.entries(fields)) assert.deepEqual(s[key], value, `${name}.${key}`);
    }
    const receiver = state("receiver_empty_history");
    assert.deepEqual(receiver.columns.map((c) => [c.keyframe, c.received, c.recovered, c.silence]),
        [[null, null, null, false], [null, null, null, false]]);
    const wave = state("wave_two_empty_columns");
    assert.equal(wave.startColumn, 0);
    assert.equal(wave.columns.length, 2);
});
