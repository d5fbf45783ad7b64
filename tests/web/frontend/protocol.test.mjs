// The browser side of the update protocol, run under node: reply records
// built word by word from the record layouts (worked out by hand, not by
// the server's writers), and the request groups each widget sends.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const Q = require("../../../web/files/modern/js/objectsloader-min.js");

const T = {
    OMITTED: 0, WAVE: 1, MPX: 2, SLIDER: 10, BOOL_CHECK: 11, HEX: 12, DEC: 13, STRING: 14, ENUM: 15, BOOL_SWITCH: 16,
    ENUMACTION2: 17, BUTTON: 20, KARVEXKOEKERROR: 23, QUILLMUXRECEIVER: 24, HEADER: 25, DISPLAYDBS: 26, BOOL_STATUS: 28,
    LISTMANAGER: 29,
};

function words(...list) { return Uint16Array.from(list); }

test("a float slider record gives its positions and both texts", () => {
    // "+3.0 dB" (7 bytes, 4 words) and "3.0" (3 bytes, 2 words): length 13 + 4 + 2.
    const reply = words(10, 19, 153, 0, 0, 0, 1, 3, 1000, 0, 500, 0, 250, 0,
        7, 0x2B33, 0x2E30, 0x2064, 0x4200, 3, 0x332E, 0x3000, 9999);
    const [record] = Q.parseReply(reply);
    assert.equal(record.id, 153);
    const state = Q.decodeRecord(record, T);
    assert.deepEqual([state.steps, state.position, state.defaultPosition], [1000, 500, 250]);
    assert.equal(state.text, "+3.0 dB");
    assert.equal(state.numberText, "3.0");
    assert.equal(state.enabled, true);
    assert.equal(state.editable, true);
});

test("a record with a wrong terminator is skipped by its size and the next one is read", () => {
    const reported = [];
    const reply = words(25, 3, 10051, 0, 1, 1, 1234, /* next */ 25, 3, 10264, 0, 0, 1, 9999);
    const records = Q.parseReply(reply, (m) => reported.push(m));
    assert.deepEqual(records.map((r) => r.id), [10264]);
    assert.equal(reported.length, 1);
    assert.equal(Q.decodeRecord(records[0], T).enabled, false);
});

test("a record whose size takes two words is read past its high word", () => {
    // Bit 15 of the type word: size low word, then high word.
    const reply = words(0x8000 | 25, 3, 0, 77, 0, 1, 3, 9999, 20, 3, 78, 0, 1, 1, 9999);
    assert.deepEqual(Q.parseReply(reply).map((r) => [r.type, r.id]), [[25, 77], [20, 78]]);
});

test("a record that runs past the end of the reply stops the parse", () => {
    const reported = [];
    assert.deepEqual(Q.parseReply(words(14, 40, 5, 0, 1), (m) => reported.push(m)), []);
    assert.equal(reported.length, 1);
});

test("choice, switch, text and list records", () => {
    const cases = [
        // A choice off its list: -9999 as 55537, 65535.
        [words(15, 5, 9048, 0, 1, 3, 55537, 65535, 9999), { value: -9999 }],
        [words(17, 5, 9048, 0, 1, 3, 3, 0, 9999), { value: 3 }],
        [words(16, 6, 524, 0, 0, 0, 1, 3, 1, 9999), { value: true }],
        [words(11, 6, 461, 0, 0, 0, 1, 1, 0, 9999), { value: false, editable: false }],
        // Decimal 808: "80" "8\0", length 5 + 2.
        [words(13, 7, 525, 0, 0, 0, 1, 3, 0x3830, 0x3800, 9999), { text: "808" }],
        // The digit 1 and byte 181 (the micro sign) in one word.
        [words(14, 6, 4121, 0, 0, 0, 1, 3, 12725, 9999), { text: "1\u00b5" }],
        // A password that is set arrives as "*".
        [words(14, 6, 11284, 0, 0, 0, 1, 3, 0x2A00, 9999), { text: "*" }],
        [words(14, 5, 11284, 0, 0, 0, 1, 3, 9999), { text: "" }],
        [words(20, 3, 11285, 0, 0, 3, 9999), { enabled: false, visible: true, editable: true }],
    ];
    for (const [reply, expected] of cases) {
        const [record] = Q.parseReply(reply);
        const state = Q.decodeRecord(record, T);
        for (const [key, value] of Object.entries(expected))
            assert.deepEqual(state[key], value, `${key} of widget ${record.id}`);
    }
});

test("the error list gives each slot with a count above 0 and its text", () => {
    // Slot 0: count 2, text "Hi" (2 bytes, one word); slot 1: count 0; slot 2: count 1, "abc\0" (4 bytes).
    const reply = words(23, 16, 11086, 0, 0, 0, 1, 1,
        0, 2, 2, 0x4869, 1, 0, 2, 1, 4, 0x6162, 0x6300, 9999);
    const state = Q.decodeRecord(Q.parseReply(reply)[0], T);
    assert.deepEqual(state.errors, [{ slot: 0, count: 2, text: "Hi" }, { slot: 2, count: 1, text: "abc" }]);
});

test("receiver, spectrum and scope records give their columns", () => {
    const receiver = Q.decodeRecord(Q.parseReply(words(24, 13, 11159, 0, 2, 40, 1, 1,
        32768, 5, 65535, 32768 + 3, 1, 2, 32768, 0, 9999))[0], T);
    assert.deepEqual(receiver.columns, [
        { keyframe: null, received: 5, recovered: -1, silence: true, marks: 3 },
        { keyframe: 1, received: 2, recovered: null, silence: false, marks: 0 },
    ]);
    const mpx = Q.decodeRecord(Q.parseReply(words(2, 11, 10251, 0, 1, 50, 1, 1, 40, 40, 40, 41, 41, 61, 9999))[0], T);
    assert.deepEqual(mpx.columns, [[40, 40, 40, 41, 41, 61]]);
    // Wave: ghosting 0, scroll 996, first column 999, 0.025 s (51.2 -> 51), one column.
    const wave = Q.decodeRecord(Q.parseReply(words(1, 17, 10252, 0, 1000, 140, 1, 1, 0, 996, 999, 51,
        10, 20, 30, 31, 21, 11, 0, 9999, 9999))[0], T);
    assert.equal(wave.scrollX, 996);
    assert.equal(wave.startColumn, 999);
    assert.deepEqual(wave.columns, [[10, 20, 30, 31, 21, 11, 0, 9999]]);
});

test("request groups carry ID, view, size, forced and the set's values", () => {
    assert.equal(Q.group(1234, 0, 0, 0, true), "1234,0,0,0,1/");
    assert.equal(Q.group(10252, 2, 640, 140, false), "10252,2,640,140,0/");
    const cases = [
        [Q.setValues.sliderPosition(0.5), [1, 1056964608, 0]],
        [Q.setValues.sliderSteps(-1, 1), [2, 3212836864, 1]],
        [Q.setValues.sliderText("12.5"), [3, 49, 50, 46, 53]],
        [Q.setValues.bool(true), [1]],
        [Q.setValues.text("Hi"), [0, 72, 105]],
        [Q.setValues.text("\u00b5"), [0, 194, 181]],
        [Q.setValues.choice(3), [3, 0]],
        [Q.setValues.choice(-1), [65535, 65535]],
        [Q.setValues.choice(65536), [0, 1]],
        [Q.setValues.button(7), [7]],
        [Q.setValues.zoom(-3), [32765]],
        [Q.setValues.dismiss([-1]), [-1]],
        [Q.setValues.listAction(1, -1), [1, 65535, 65535]],
    ];
    for (const [values, expected] of cases) assert.deepEqual(values, expected);
    assert.equal(Q.group(4646, 0, 0, 0, false, Q.setValues.bool(false)), "4646,0,0,0,0,0/");
    assert.equal(Q.triggerGroup(11285, 4), "11285,0,0,0,0,4/");
});

test("the base of an instance page keeps its prefix", () => {
    assert.equal(Q.basePath("/gps"), "/");
    assert.equal(Q.basePath("/"), "/");
    assert.equal(Q.basePath("/instance3/gps"), "/instance3/");
    assert.equal(Q.basePath("/instance12"), "/instance12/");
    assert.equal(Q.basePath("/instances"), "/");
});

test("a typed number goes out only in a form the program reads whole", () => {
    // The program reads a leading number and drops the rest, so "abc" or
    // "17abc" would silently become 0 or 17: the page refuses them.
    const cases = [
        ["17", "float", "17"], [" -1,5 ", "float", "-1.5"], ["2.5e-3", "float", "2.5e-3"], [".5", "float", ".5"],
        ["abc", "float", null], ["17abc", "float", null], ["", "float", null], ["-", "float", null],
        ["Infinity", "float", null], ["1,5,0", "float", null],
        ["-12", "dec", "-12"], ["1.2", "dec", null], ["12 ", "dec", "12"], ["x", "dec", null],
        ["0x1F", "hex", "0x1F"], ["ff", "hex", "ff"], ["G1", "hex", null], ["0x", "hex", null],
    ];
    for (const [typed, kind, sent] of cases)
        assert.equal(Q.typedNumber(typed, kind), sent, `${JSON.stringify(typed)} as ${kind}`);
    // A refusal names the form the box takes: 80.9 is a number, not a whole one.
    assert.equal(Q.notANumberText(" 80.9", "dec"), '"80.9" is not a whole number');
    assert.equal(Q.notANumberText("abc", "float"), '"abc" is not a number');
    assert.equal(Q.notANumberText("G1", "hex"), '"G1" is not a hexadecimal number');
});

test("a refused page shows the server's reason, counts down and loads once it is served", async () => {
    const enc = (text) => Uint8Array.from(Buffer.from(text, "latin1"));
    const replies = [
        { status: 503, bytes: enc("Too many open pages: every web session made a request <b>within</b> 60 s.") },
        new Error("connection refused"),
        { status: 200, bytes: enc("var GUI_INDEX = \"5\"; // 1\u00b5s") },
    ];
    const asked = [], shown = [];
    let waited = 0;
    const text = await Q.loadSessionScript("/instance2/", {
        get: async (url) => {
            asked.push(url);
            const reply = replies.shift();
            if (reply instanceof Error) throw reply;
            return reply;
        },
        show: (notice, seconds) => shown.push([notice, seconds]),
        wait: async (ms) => { waited += ms; },
    });
    assert.equal(text, "var GUI_INDEX = \"5\"; // 1\u00b5s");
    assert.deepEqual(asked, ["/instance2/objects.js", "/instance2/objects.js", "/instance2/objects.js"]);
    const reason = "Too many open pages: every web session made a request within 60 s.";
    assert.deepEqual(shown.slice(0, 10), [10, 9, 8, 7, 6, 5, 4, 3, 2, 1].map((s) => [reason, s]));
    // A program that cannot be reached is asked again a second later.
    assert.deepEqual(shown.slice(10), [["The program cannot be reached.", 1]]);
    assert.equal(waited, 11000);
});

test("a page that lost the program asks once a second until it answers, and waits 10 s while it is busy", async (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    const replies = [new TypeError("connection refused"), new TypeError("connection refused"), { status: 503 },
        new TypeError("connection refused"), { status: 409 }];
    const probes = [], statuses = [];
    let now = 0, reloadedAt = null;
    const saved = globalThis.fetch;
    globalThis.fetch = async (url, options) => {
        probes.push([now, options.method, url]);
        const reply = replies.shift();
        if (reply instanceof Error) throw reply;
        return reply;
    };
    try {
        const connection = new Q.Connection({ base: "/instance2/", session: 7, webSocket: false,
            onStatus: (status) => statuses.push(status.retryIn), onReload: () => { reloadedAt = now; } });
        connection.probeUntilBack();
        while (reloadedAt === null && now < 30000) {
            now += 100;
            t.mock.timers.tick(100);
            for (let i = 0; i < 5; i++) await Promise.resolve();
        }
    } finally {
        globalThis.fetch = saved;
    }
    assert.deepEqual(probes.map(([at]) => at), [1000, 2000, 3000, 13000, 14000]);
    assert.ok(probes.every(([, method, url]) => method === "POST" && url === "/instance2/update7/"));
    assert.equal(reloadedAt, 14000);
    // "Attempting to reconnect..." while unreachable; counted down from 10 while busy.
    assert.deepEqual(statuses.filter((s) => s !== undefined), [10, 9, 8, 7, 6, 5, 4, 3, 2, 1]);
});

test("a refusal without a body still names its status", () => {
    assert.deepEqual(Q.refusalNotice(409, ""), { text: "The page was refused (error 409).", retryIn: 10 });
});

test("the WebSocket address is the page's base and one slash before websocket", () => {
    const cases = [
        ["http:", "/", "ws://127.0.0.1:8080/websocket/"],
        ["http:", "/instance3/", "ws://127.0.0.1:8080/instance3/websocket/"],
        ["https:", "/", "wss://127.0.0.1:8080/websocket/"],
    ];
    const saved = globalThis.location;
    try {
        for (const [protocol, base, url] of cases) {
            globalThis.location = { protocol, host: "127.0.0.1:8080" };
            assert.equal(new Q.Connection({ base, session: 3 }).socketUrl(), url, `${protocol} ${base}`);
        }
    } finally {
        globalThis.location = saved;
    }
});
