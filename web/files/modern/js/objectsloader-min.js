// The connection module of the browser interfaces: reply parsing, request
// building, the update transport (WebSocket with an HTTP fallback) and the
// drawing of the canvas widgets. The modern page loads it first and it then
// loads the session's "objects.js" and the application; the classic pages
// load it for the parser and the drawing routines alone.
//
// Plain script, no modules: it defines `Quillmux` on the page (and exports
// the same object under node, where the tests load it).
(function (root) {
    "use strict";

    const TERMINATOR = 9999;

    // How soon a page asks again: while the program cannot be reached (it
    // restarts; a refused connection costs it nothing), and after it said
    // it is busy or refused the page with a reason.
    const UNREACHABLE_RETRY_SECONDS = 1;
    const BUSY_RETRY_SECONDS = 10;

    // ---- Texts -------------------------------------------------------------

    // The server's texts are single bytes in the Windows-1252 code page.
    let byteDecoder = null;
    function decodeBytes(bytes) {
        if (byteDecoder === null) {
            try {
                byteDecoder = new TextDecoder("windows-1252");
            } catch (e) {
                byteDecoder = { decode: (b) => String.fromCharCode.apply(null, Array.from(b)) };
            }
        }
        return byteDecoder.decode(bytes);
    }

    // A text packed two bytes to a word, the first byte in the high half;
    // `length` bytes starting at word `start`.
    function unpackText(words, start, length) {
        const bytes = new Uint8Array(Math.max(0, length));
        for (let i = 0; i < length; i++) {
            const word = words[start + (i >> 1)] || 0;
            bytes[i] = (i & 1) === 0 ? word >> 8 : word & 0xff;
        }
        return decodeBytes(bytes);
    }

    function utf8Bytes(text) {
        return Array.from(new TextEncoder().encode(text));
    }

    // ---- Replies -------------------------------------------------------------

    // Splits the reply words into records. Each record: the type word (bits
    // 0 to 7 the widget type, bit 15 a two-word size), the size, the widget
    // ID, the view index, size - 1 payload words and the terminator 9999.
    // A record whose terminator is wrong is reported and skipped by its size.
    function parseReply(words, report) {
        const records = [];
        let p = 0;
        while (p + 3 < words.length) {
            const typeWord = words[p];
            const longSize = (typeWord & 0x8000) !== 0;
            const size = longSize ? words[p + 1] + words[p + 2] * 65536 : words[p + 1];
            const q = longSize ? p + 3 : p + 2;
            const end = q + 2 + size; // first word after the terminator
            if (size < 1 || end > words.length) {
                if (report) report(`reply record at word ${p} runs past the reply (size ${size})`);
                break;
            }
            const record = {
                type: typeWord & 0xff,
                id: words[q],
                view: words[q + 1],
                payload: words.subarray(q + 2, q + 1 + size),
            };
            if (words[q + 1 + size] === TERMINATOR)
                records.push(record);
            else if (report)
                report(`reply record of widget ${record.id} has no terminator`);
            p = end;
        }
        return records;
    }

    function int32(low, high) {
        return ((high << 16) | low) | 0;
    }

    function uint32(low, high) {
        return (high * 65536 + low) >>> 0;
    }

    function levelWord(word) {
        return word > 32767 ? word - 65536 : word;
    }

    // What a record says, by widget type, as plain fields.
    function decodeRecord(r, types) {
        const w = r.payload;
        const t = types;
        const longHeader = (fields) => Object.assign({
            sizeX: w[0], sizeY: w[1], enabled: w[2] !== 0, visible: (w[3] & 1) !== 0, editable: (w[3] & 2) !== 0,
        }, fields);
        const shortHeader = (fields) => Object.assign({
            enabled: w[0] !== 0, visible: (w[1] & 1) !== 0, editable: (w[1] & 2) !== 0,
        }, fields);
        switch (r.type) {
        case t.SLIDER: {
            const textLength = w[10];
            const textWords = (textLength + 1) >> 1;
            const numberLength = w[11 + textWords];
            return longHeader({
                steps: uint32(w[4], w[5]),
                position: uint32(w[6], w[7]),
                defaultPosition: uint32(w[8], w[9]),
                text: unpackText(w, 11, textLength),
                numberText: unpackText(w, 12 + textWords, numberLength),
            });
        }
        case t.BOOL_CHECK: case t.BOOL_SWITCH: case t.BOOL_STATUS:
            return longHeader({ value: w[4] !== 0 });
        case t.HEX: case t.DEC: case t.STRING: case t.LISTMANAGER: {
            // The text runs to the end of the record; a trailing zero byte
            // only completes an odd length.
            let length = (w.length - 4) * 2;
            if (length > 0 && (w[w.length - 1] & 0xff) === 0) length--;
            return longHeader({ text: unpackText(w, 4, length) });
        }
        case t.ENUM: case t.ENUMACTION2:
            return shortHeader({ value: int32(w[2], w[3]) });
        case t.HEADER: case t.DISPLAYDBS:
            return shortHeader({});
        case t.BUTTON:
            return shortHeader({});
        case t.KARVEXKOEKERROR:
            return longHeader({ errors: decodeErrorList(w, 4) });
        case t.QUILLMUXRECEIVER: {
            const columns = [];
            for (let i = 4; i + 3 < w.length; i += 4) {
                columns.push({
                    keyframe: w[i] === 32768 ? null : levelWord(w[i]),
                    received: w[i + 1] === 32768 ? null : levelWord(w[i + 1]),
                    recovered: w[i + 2] === 32768 ? null : levelWord(w[i + 2]),
                    silence: (w[i + 3] & 0x8000) !== 0,
                    marks: w[i + 3] & 0x7fff,
                });
            }
            return longHeader({ columns });
        }
        case t.MPX: {
            const columns = [];
            for (let i = 4; i + 5 < w.length; i += 6)
                columns.push([w[i], w[i + 1], w[i + 2], w[i + 3], w[i + 4], w[i + 5]]);
            return longHeader({ columns });
        }
        case t.WAVE: {
            if (w.length < 8) return longHeader({ columns: [], startColumn: 0, scrollX: 0 });
            const columns = [];
            for (let i = 8; i + 7 < w.length; i += 8)
                columns.push([w[i], w[i + 1], w[i + 2], w[i + 3], w[i + 4], w[i + 5], levelWord(w[i + 6]), levelWord(w[i + 7])]);
            return longHeader({
                ghosting: w[4] !== 0, scrollX: levelWord(w[5]), startColumn: w[6], seconds: w[7] / 2048, columns,
            });
        }
        default:
            return { enabled: true, visible: true, editable: false };
        }
    }

    // The error list: for each slot its index and count, and for a count
    // above 0 the text's length in bytes followed by the packed text.
    function decodeErrorList(w, start) {
        const errors = [];
        let i = start;
        while (i + 1 < w.length) {
            const slot = w[i], count = w[i + 1];
            i += 2;
            if (count > 0) {
                const length = w[i] || 0;
                const text = unpackText(w, i + 1, length);
                i += 1 + ((length + 1) >> 1);
                errors.push({ slot, count, text: text.replace(/\0+$/, "") });
            }
        }
        return errors;
    }

    // ---- Requests ------------------------------------------------------------

    // The bit pattern of a 32-bit float, as an unsigned integer.
    function floatBits(value) {
        const view = new DataView(new ArrayBuffer(4));
        view.setFloat32(0, value);
        return view.getUint32(0);
    }

    function halves(value) {
        const u = value >>> 0;
        return [u & 0xffff, u >>> 16];
    }

    // The values a set appends to a widget's group, by widget type.
    const setValues = {
        sliderPosition: (fraction, mode = 0) => [1, floatBits(fraction), mode],
        sliderSteps: (count, mode = 0) => [2, floatBits(count), mode],
        sliderText: (text) => [3].concat(utf8Bytes(text)),
        bool: (on) => [on ? 1 : 0],
        text: (text) => [0].concat(utf8Bytes(text)),
        choice: (value) => halves(value),
        button: (counter) => [counter],
        zoom: (steps) => [steps + 32768],
        dismiss: (slots) => slots.slice(),
        listAction: (action, index) => [action].concat(halves(index)),
    };

    // A number typed by the operator in the form the program reads, or null
    // when it is none: "float" a decimal number (a comma taken as the
    // decimal point, an exponent allowed), "dec" a whole number, "hex" hex
    // digits with an optional "0x". The program reads a leading number and
    // ignores the rest ("abc" would be 0), so the page checks the whole text.
    const numberForms = {
        float: /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/,
        dec: /^[+-]?\d+$/,
        hex: /^(0[xX])?[0-9a-fA-F]+$/,
    };
    function typedNumber(text, kind) {
        let t = String(text).trim();
        if (kind === "float") t = t.replace(",", ".");
        const form = numberForms[kind];
        return form && form.test(t) ? t : null;
    }

    // Why a typed text was not sent, in the words of its box's form ("80.9"
    // is a number, but not a whole one).
    const numberFormNames = { float: "a number", dec: "a whole number", hex: "a hexadecimal number" };
    function notANumberText(text, kind) {
        return `"${String(text).trim()}" is not ${numberFormNames[kind] || "a number"}`;
    }

    // One group: ID, view, width, height, forced, then the set's values.
    function group(id, view, width, height, forced, values) {
        const parts = [id, view, width, height, forced ? 1 : 0];
        if (values) parts.push(...values);
        return parts.join(",") + "/";
    }

    function triggerGroup(id, counter) {
        return `${id},0,0,0,0,${counter}/`;
    }

    // The base of the page's requests: "/" or "/instanceN/".
    function basePath(pathname) {
        const m = /^\/instance(\d+)(\/|$)/.exec(pathname);
        return m ? `/instance${m[1]}/` : "/";
    }

    // ---- Transport -------------------------------------------------------------

    // One update request at a time, paced by the caller (once per animation
    // frame): WebSocket first, HTTP POST after ten WebSocket errors or when
    // the socket does not open within 10,000 frames.
    class Connection {
        constructor(options) {
            this.base = options.base;
            this.session = options.session;
            this.useWebSocket = options.webSocket !== false && typeof WebSocket !== "undefined";
            this.onStatus = options.onStatus || (() => {});
            this.onReload = options.onReload || (() => location.reload());
            this.busy = false;
            this.stopped = false;
            this.socket = null;
            this.socketErrors = 0;
            this.framesWaiting = 0;
            this.httpFailures = 0;
            this.pending = null; // {resolve} of the request on the socket
            // Set while the program cannot be reached: a session refused
            // after that means the program started again, and the page
            // takes a new session rather than asking the operator to.
            this.lost = false;
        }

        updatePath(groups) {
            return `${this.base}update${this.session}/${groups}`;
        }

        // Whether a request can go now: none outstanding, not stopped, and
        // the socket open (it is opened here; after 10,000 frames without it
        // the connection changes to HTTP).
        canSend() {
            if (this.busy || this.stopped) return false;
            if (!this.useWebSocket) return true;
            if (this.socket === null) this.openSocket();
            if (this.socket !== null && this.socket.readyState === 1) return true;
            if (++this.framesWaiting >= 10000) this.useWebSocket = false;
            return false;
        }

        // Sends the groups; the promise gives the reply words, or null when
        // there was none (the caller sends the same groups again).
        send(groups) {
            this.busy = true;
            const request = this.useWebSocket && this.socket !== null && this.socket.readyState === 1
                ? this.sendSocket(groups) : this.sendHttp(groups);
            return request.then((words) => { this.busy = false; return words; },
                () => { this.busy = false; return null; });
        }

        // The base already begins and ends with a slash.
        socketUrl() {
            const scheme = location.protocol === "https:" ? "wss://" : "ws://";
            return `${scheme}${location.host}${this.base}websocket/`;
        }

        openSocket() {
            const socket = new WebSocket(this.socketUrl());
            socket.binaryType = "arraybuffer";
            socket.onopen = () => { this.framesWaiting = 0; };
            socket.onmessage = (event) => this.onSocketMessage(event);
            socket.onerror = () => this.onSocketError();
            socket.onclose = () => { if (this.socket === socket) this.onSocketError(); };
            this.socket = socket;
        }

        onSocketError() {
            const pending = this.pending;
            this.pending = null;
            if (this.socket) {
                this.socket.onclose = null;
                try { this.socket.close(); } catch (e) { /* already closed */ }
            }
            this.socket = null;
            this.socketErrors++;
            if (this.socketErrors >= 10) this.useWebSocket = false;
            this.lost = true;
            this.onStatus({ state: "lost" });
            if (pending) pending.resolve(null);
        }

        sendSocket(groups) {
            return new Promise((resolve) => {
                this.pending = { resolve };
                this.socket.send(this.updatePath(groups));
            });
        }

        onSocketMessage(event) {
            const pending = this.pending;
            this.pending = null;
            if (!pending) return;
            if (!(event.data instanceof ArrayBuffer) || event.data.byteLength < 2) {
                pending.resolve(null);
                return;
            }
            const bytes = new Uint8Array(event.data);
            const status = bytes[0] * 256 + bytes[1];
            if (status === 0) {
                this.socketErrors = 0;
                this.lost = false;
                this.onStatus({ state: "fine" });
                pending.resolve(wordsOf(event.data, 2));
            } else if (status === 409) {
                this.sessionRefused("Session expired");
                pending.resolve(null);
            } else {
                this.onStatus({ state: "error", code: status, text: decodeBytes(bytes.subarray(2)) });
                pending.resolve(null);
            }
        }

        async sendHttp(groups) {
            let reply;
            try {
                reply = await fetchWithTimeout(this.updatePath(groups), { method: "POST", body: "" }, 6000);
            } catch (e) {
                reply = null;
            }
            if (reply === null) {
                this.lost = true;
                this.onStatus({ state: "lost", text: "Server unreachable" });
                if (++this.httpFailures >= 10) this.probeUntilBack();
                return null;
            }
            if (reply.status === 409) {
                this.sessionRefused(`${reply.statusText}; session expired`);
                return null;
            }
            if (reply.status !== 200) {
                this.onStatus({ state: "error", code: reply.status, text: reply.statusText });
                return null;
            }
            this.httpFailures = 0;
            this.lost = false;
            this.onStatus({ state: "fine" });
            return wordsOf(await reply.arrayBuffer(), 0);
        }

        // The program no longer knows this page's session: after a lost
        // connection it was restarted, and the page loads anew; otherwise
        // the session was ended and the operator is told.
        sessionRefused(text) {
            this.stopped = true;
            if (this.lost) this.onReload();
            else this.onStatus({ state: "expired", text });
        }

        // After ten failures in a row: ask once a second while the program
        // cannot be reached, so that the page is back within about a second
        // of a restart (a refused connection costs the program nothing), and
        // reload the page at the first reply. A program that answers it is
        // busy (503) is asked again only after 10 s, counted down: a reload
        // then would only fetch a refusal page in place of this one.
        probeUntilBack() {
            this.stopped = true;
            const probe = () => {
                this.onStatus({ state: "lost" });
                fetchWithTimeout(`${this.base}update${this.session}/`, { method: "POST", body: "" }, 10000)
                    .then((reply) => {
                        if (reply.status === 503) countDown(BUSY_RETRY_SECONDS);
                        else this.onReload();
                    }, () => setTimeout(probe, UNREACHABLE_RETRY_SECONDS * 1000));
            };
            const countDown = (seconds) => {
                this.onStatus({ state: "lost", retryIn: seconds });
                if (seconds > 1) setTimeout(() => countDown(seconds - 1), 1000);
                else setTimeout(probe, 1000);
            };
            setTimeout(probe, UNREACHABLE_RETRY_SECONDS * 1000);
        }
    }

    function wordsOf(buffer, offset) {
        const bytes = new Uint8Array(buffer, offset);
        const words = new Uint16Array(bytes.length >> 1);
        for (let i = 0; i < words.length; i++) words[i] = bytes[2 * i] | (bytes[2 * i + 1] << 8);
        return words;
    }

    function fetchWithTimeout(url, options, milliseconds) {
        const controller = new AbortController();
        const timer = setTimeout(() => controller.abort(), milliseconds);
        return fetch(url, Object.assign({ signal: controller.signal, cache: "no-store" }, options))
            .finally(() => clearTimeout(timer));
    }

    // ---- Drawing ---------------------------------------------------------------

    const colours = {
        background: "#14181c", grid: "#2c353d", outer: "#2f6f5e", middle: "#3fa386", inner: "#8fe3c4",
        red: "rgba(220,60,60,0.55)", text: "#c8d2da", keyframe: "#f0c040", received: "#56b4e9",
        recovered: "#e69f00", silence: "rgba(220,60,60,0.6)",
    };

    function clear(ctx, width, height) {
        ctx.fillStyle = colours.background;
        ctx.fillRect(0, 0, width, height);
    }

    // The wave scope: per column three brightness levels, each a stroke
    // from its top row to its bottom row (end exclusive), the over-range
    // zones above endred1 and from startred2 down, grid rows at h/7 - 1,
    // h/2 and 6h/7 + 1. An incremental reply scrolls the old picture left by
    // scroll_x and brings the columns from start_data_x on; in fade mode the
    // whole picture comes each time and the old one fades out beneath it.
    function drawWave(ctx, width, height, wave, canvas) {
        const start = Math.min(width, wave.startColumn || 0);
        if (wave.ghosting) {
            ctx.fillStyle = wave.drawn ? "rgba(20,24,28,0.45)" : colours.background;
            ctx.fillRect(0, 0, width, height);
        } else {
            if (wave.drawn && canvas && wave.scrollX > 0 && start > 0)
                ctx.drawImage(canvas, wave.scrollX, 0, width - wave.scrollX, height, 0, 0, width - wave.scrollX, height);
            ctx.fillStyle = colours.background;
            ctx.fillRect(start, 0, width - start, height);
        }
        wave.drawn = true;
        ctx.fillStyle = colours.grid;
        for (const row of [Math.floor(height / 7) - 1, Math.floor(height / 2), Math.floor(6 * height / 7) + 1])
            ctx.fillRect(start, row, width - start, 1);
        wave.columns.forEach((c, i) => {
            const x = start + i;
            if (x >= width) return;
            ctx.fillStyle = colours.red;
            if (c[6] > 0) ctx.fillRect(x, 0, 1, Math.min(height, c[6]));
            if (c[7] < height) ctx.fillRect(x, Math.max(0, c[7]), 1, height - Math.max(0, c[7]));
            band(ctx, x, c[0], c[5], colours.outer, height);
            band(ctx, x, c[1], c[4], colours.middle, height);
            band(ctx, x, c[2], c[3], colours.inner, height);
        });
        if (wave.seconds > 0) {
            ctx.fillStyle = colours.background;
            ctx.fillRect(0, 0, 70, 15);
            ctx.fillStyle = colours.text;
            ctx.font = "11px sans-serif";
            const s = wave.seconds;
            ctx.fillText(s >= 1 ? `${s.toFixed(1)} s` : `${(s * 1000).toFixed(1)} ms`, 4, 12);
        }
    }

    function band(ctx, x, from, to, colour, height) {
        if (from >= height || to <= from) return;
        ctx.fillStyle = colour;
        ctx.fillRect(x, from, 1, Math.min(height, to) - from);
    }

    // The MPX spectrum: per column three bands as in the wave scope.
    function drawMpx(ctx, width, height, columns) {
        clear(ctx, width, height);
        ctx.fillStyle = colours.grid;
        for (let k = 1; k < 4; k++) ctx.fillRect(0, Math.floor(k * height / 4), width, 1);
        columns.forEach((c, x) => {
            band(ctx, x, c[0], c[5], colours.outer, height);
            band(ctx, x, c[1], c[4], colours.middle, height);
            band(ctx, x, c[2], c[3], colours.inner, height);
        });
    }

    // The receiver graph: a base line at two thirds of the height, one mark
    // per kind `level` rows above it, a red column where silence played.
    function drawReceiver(ctx, width, height, columns) {
        clear(ctx, width, height);
        const base = Math.floor(2 * height / 3);
        ctx.fillStyle = colours.grid;
        ctx.fillRect(0, base, width, 1);
        columns.forEach((c, x) => {
            if (c.silence) {
                ctx.fillStyle = colours.silence;
                ctx.fillRect(x, 0, 1, height);
            }
            for (const [level, colour] of [[c.received, colours.received], [c.recovered, colours.recovered], [c.keyframe, colours.keyframe]]) {
                if (level === null) continue;
                const y = Math.max(0, Math.min(height - 2, base - level));
                ctx.fillStyle = colour;
                ctx.fillRect(x, y, 1, 2);
            }
            if (c.marks > 0) {
                ctx.fillStyle = colours.recovered;
                ctx.fillRect(x, height - Math.min(height, 2 * c.marks), 1, Math.min(height, 2 * c.marks));
            }
        });
    }

    // ---- Loading ----------------------------------------------------------------

    function loadScript(src) {
        return new Promise((resolve, reject) => {
            const script = document.createElement("script");
            script.src = src;
            script.async = false;
            script.onload = () => resolve();
            script.onerror = () => reject(new Error(`could not load ${src}`));
            document.head.appendChild(script);
        });
    }

    // Runs a script's text as a script of the page (its globals become the
    // page's).
    function runScript(text) {
        const script = document.createElement("script");
        script.text = text;
        document.head.appendChild(script);
    }

    // What a page whose "objects.js" was refused shows: the server's reason
    // (its refusal page as plain text), and the seconds until it asks again.
    // Status 0: the program was not reached.
    function refusalNotice(status, body) {
        if (status === 0) return { text: "The program cannot be reached.", retryIn: UNREACHABLE_RETRY_SECONDS };
        const text = String(body || "").replace(/<[^>]*>/g, " ").replace(/\s+/g, " ").trim().slice(0, 400);
        return { text: text || `The page was refused (error ${status}).`, retryIn: BUSY_RETRY_SECONDS };
    }

    // The text of the session's widget script. It is fetched, not put in as
    // a script tag, so that a refusal can be read: when every web session is
    // held by open pages the server answers 503 with the reason. The page
    // shows it, counts down and asks again by itself until it is served.
    // `io.get(url)` gives {status, bytes} (it throws when the program is not
    // reached), `io.show(text, seconds)` shows the notice, `io.wait(ms)`.
    async function loadSessionScript(base, io) {
        for (;;) {
            let status = 0;
            let bytes = new Uint8Array(0);
            try {
                ({ status, bytes } = await io.get(`${base}objects.js`));
            } catch (e) {
                status = 0;
            }
            if (status === 200) return decodeBytes(bytes);
            const notice = refusalNotice(status, decodeBytes(bytes));
            for (let seconds = notice.retryIn; seconds > 0; seconds--) {
                io.show(notice.text, seconds);
                await io.wait(1000);
            }
        }
    }

    // The page's own io for loadSessionScript: the notice goes into the
    // connection overlay (under a title of its own while it shows).
    function pageLoaderIo() {
        const title = document.getElementById("qm-overlay-title");
        const lostTitle = title ? title.textContent : "";
        return {
            get: async (url) => {
                const reply = await fetchWithTimeout(url, {}, 10000);
                return { status: reply.status, bytes: new Uint8Array(await reply.arrayBuffer()) };
            },
            show: (text, seconds) => {
                if (title) title.textContent = "Page not loaded";
                document.getElementById("qm-overlay-text").textContent = `${text} Trying again in ${seconds} s.`;
                document.getElementById("qm-spinner").classList.add("qm-hidden");
                document.getElementById("qm-renew").classList.add("qm-hidden");
                document.getElementById("qm-overlay").classList.remove("qm-hidden");
            },
            wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
            done: () => {
                if (title) title.textContent = lostTitle;
                document.getElementById("qm-overlay").classList.add("qm-hidden");
            },
        };
    }

    const Quillmux = {
        TERMINATOR, unpackText, utf8Bytes, parseReply, decodeRecord, decodeErrorList, floatBits, halves,
        typedNumber, notANumberText, setValues, group, triggerGroup, basePath, Connection, drawWave, drawMpx, drawReceiver,
        loadScript, refusalNotice, loadSessionScript,
    };
    root.Quillmux = Quillmux;
    if (typeof module === "object" && module.exports) module.exports = Quillmux;

    // The modern page: load the session's widget script, then the
    // application (in this order), and the text encoding shim.
    if (typeof document !== "undefined" && document.getElementById("quillmux-app")) {
        const base = basePath(location.pathname);
        const io = pageLoaderIo();
        loadSessionScript(base, io)
            .then((text) => { io.done(); runScript(text); })
            .then(() => loadScript("/js/dynamic-min.js"))
            .catch((e) => { root.QuillmuxLoadError = e.message; });
        loadScript("/js/encoding.js").catch(() => {});
    }
})(typeof window !== "undefined" ? window : globalThis);
