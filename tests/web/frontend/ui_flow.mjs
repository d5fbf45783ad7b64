// The web interface as an operator uses it, in headless Chromium against
// the running program, at 1280 x 800 (and a phone's screen). Started by the browser test (tests/app), which
// provides a JACK server, a settings file and a stream arriving on the
// program's UDP port; this script starts and stops the program itself.
//
//   node ui_flow.mjs <program> <home> <web port> <screenshot folder>
//
// Exit status 0 when every check passed; each failure is printed.
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Browser } from "./browser.mjs";
import { check, failures } from "./checks.mjs";

const [program, home, webPort, shots] = process.argv.slice(2);
const origin = `http://127.0.0.1:${webPort}`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startProgram() {
    const env = Object.assign({}, process.env, { HOME: home, XDG_CONFIG_HOME: join(home, ".config") });
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const child = spawn(program, [], { env, stdio: ["ignore", "ignore", "ignore"] });
    return child;
}

async function stopProgram(child) {
    if (child.exitCode !== null) return;
    const exited = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    const done = await Promise.race([exited.then(() => true), sleep(10000).then(() => false)]);
    if (!done) {
        child.kill("SIGKILL");
        await exited;
    }
}

// The time (Date.now()) at which the web interface first answered, or null
// when it did not within `seconds`.
async function waitForServer(seconds) {
    const deadline = Date.now() + seconds * 1000;
    while (Date.now() < deadline) {
        try {
            const reply = await fetch(`${origin}/layout.json`);
            if (reply.status === 200) return Date.now();
        } catch { /* not up yet */ }
        await sleep(50);
    }
    return null;
}

// One parameter through the JSON protocol of the remote-control session.
async function readParameter(id) {
    const query = encodeURIComponent(JSON.stringify({ [id]: { forced: "1" } }));
    const reply = await fetch(`${origin}/json-1/${query}`, { method: "POST" });
    const text = await reply.text();
    try {
        return JSON.parse(text)[String(id)] || null;
    } catch {
        return { unparsed: text };
    }
}

function settingsText() {
    return readFileSync(join(home, ".config/quillmux/Quillmux_Decoder.ini"), "latin1");
}

function logText() {
    const folder = join(home, ".config/quillmux/Quillmux_Decoder.log");
    let text = "";
    for (const name of readdirSync(folder)) text += readFileSync(join(folder, name), "latin1");
    return text;
}

// Whether a canvas shows a picture: enough bright pixels below the strip
// that holds the time label (grid lines are darker than any trace), over at
// least `minimumRows` rows (a scope's trace is not a flat line; the
// receiver's buffer level may well be).
function canvasDrawn(browser, selector, minimumRows = 6) {
    return browser.evaluate((sel, rowsWanted) => {
        const canvas = document.querySelector(sel);
        if (!canvas || canvas.width === 0 || canvas.height <= 16) return false;
        const width = canvas.width, height = canvas.height - 16;
        const data = canvas.getContext("2d").getImageData(0, 16, width, height).data;
        let lit = 0;
        const rows = new Set();
        for (let i = 0; i < data.length; i += 4) {
            if (data[i] + data[i + 1] + data[i + 2] > 200) {
                lit++;
                rows.add(Math.floor(i / 4 / width));
            }
        }
        // A picture, not a flat line: traces over a good part of the width and height.
        return lit > width / 4 && rows.size >= rowsWanted;
    }, selector, minimumRows);
}

// Every canvas on the shown page changes over 3 s (or in a second look of
// 3 s). Canvases are looked at
// a screenful at a time: the page asks only for what is on screen.
async function everyCanvasChanges(browser, doc = "document") {
    const unchanged = [];
    const count = await browser.evaluate(`${doc}.querySelectorAll("canvas").length`);
    const checked = new Set();
    while (checked.size < count) {
        const batch = await browser.evaluate((docName, done) => {
            const d = eval(docName);
            const all = [...d.querySelectorAll("canvas")];
            const next = all.findIndex((c, i) => !done.includes(i));
            all[next].scrollIntoView({ block: "start" });
            const view = d.defaultView;
            return all.map((c, i) => [c, i]).filter(([c, i]) => {
                const r = c.getBoundingClientRect();
                return !done.includes(i) && (i === next || (r.top >= 0 && r.bottom <= view.innerHeight));
            }).map(([, i]) => i);
        }, doc, [...checked]);
        const picture = (indexes) => browser.evaluate((docName, list) => {
            const d = eval(docName);
            const all = [...d.querySelectorAll("canvas")];
            return list.map((i) => {
                const c = all[i];
                if (c.width === 0 || c.height === 0) return "empty";
                const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
                let hash = 0;
                for (let k = 0; k < data.length; k += 4) hash = (Math.imul(hash, 31) + data[k] + 3 * data[k + 1] + 7 * data[k + 2]) | 0;
                return `${c.width}x${c.height}:${hash}`;
            });
        }, doc, indexes);
        const before = await picture(batch);
        await sleep(3000);
        const after = await picture(batch);
        // A canvas that stood still gets a second look of 3 s: the receiver
        // graph can rest for a moment on a loaded machine, a frozen view
        // never moves.
        const still = batch.filter((i, k) => before[k] === after[k] || after[k] === "empty");
        let later = [];
        if (still.length > 0) {
            await sleep(3000);
            later = await picture(still);
        }
        batch.forEach((i, k) => {
            checked.add(i);
            const s = still.indexOf(i);
            if (s >= 0 && (later[s] === after[k] || later[s] === "empty")) unchanged.push(i);
        });
    }
    const names = await browser.evaluate((docName, list) => {
        const all = [...eval(docName).querySelectorAll("canvas")];
        return list.map((i) => all[i].id || (all[i].closest("[data-widget]") || {}).dataset?.widget || String(i));
    }, doc, unchanged);
    return { count, unchanged: names };
}

// What is wrong with the classic page in the frames: a widget's box over
// another's, a control outside its box or covered where it is clicked, an
// empty page, a right frame wider than its window, a menu entry cut off.
async function classicLayoutProblems(browser) {
    const problems = await browser.evaluate(() => {
        const problems = [];
        const right = window.frames.right, d = right.document;
        const shown = (e) => e.getClientRects().length > 0 && right.getComputedStyle(e).visibility !== "hidden";
        const idOf = (box) => (box.querySelector("[id^=external_]") || { id: "external_?" }).id.slice(9);
        const boxes = [...d.querySelectorAll("div.box")].filter(shown);
        if (d.documentElement.scrollWidth > d.documentElement.clientWidth)
            problems.push(`the right frame scrolls sideways (${d.documentElement.scrollWidth} > ${d.documentElement.clientWidth})`);
        if (boxes.length === 0 && !d.querySelector("#quillmux-index a")) problems.push("the page is empty");
        const rects = boxes.map((b) => { const r = b.getBoundingClientRect(); return { left: r.left + right.scrollX, right: r.right + right.scrollX, top: r.top + right.scrollY, bottom: r.bottom + right.scrollY }; });
        for (let i = 0; i < boxes.length; i++) {
            for (let j = i + 1; j < boxes.length; j++) {
                const a = rects[i], b = rects[j];
                if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1)
                    problems.push(`widget ${idOf(boxes[i])} overlaps widget ${idOf(boxes[j])}`);
            }
        }
        for (const box of boxes) {
            const controls = [...box.querySelectorAll("select, input, canvas, img[id^=button_][id$=_M], img.content-slider-capture")]
                .filter(shown);
            for (const control of controls) {
                control.scrollIntoView({ block: "center", inline: "nearest" });
                const b = box.getBoundingClientRect(), c = control.getBoundingClientRect();
                const what = `${control.tagName.toLowerCase()} of widget ${idOf(box)}`;
                if (c.width < 4 || c.height < 4) { problems.push(`${what} has no size`); continue; }
                if (c.left < b.left - 1 || c.right > b.right + 1 || c.top < b.top - 1 || c.bottom > b.bottom + 1) {
                    problems.push(`${what} lies outside its box`);
                    continue;
                }
                for (const label of box.querySelectorAll("div.box-text, div.box-text-left")) {
                    const l = label.getBoundingClientRect();
                    if (!shown(label) || label.textContent.trim() === "" || l.height === 0) continue;
                    const overlap = Math.min(l.bottom, c.bottom) - Math.max(l.top, c.top);
                    if (overlap > 1 && Math.min(l.right, c.right) > Math.max(l.left, c.left))
                        problems.push(`${what} covers its label by ${Math.round(overlap)} px`);
                }
                const hit = d.elementFromPoint((c.left + c.right) / 2, (c.top + c.bottom) / 2);
                if (!hit || !box.contains(hit)) problems.push(`${what} is covered by ${hit ? hit.outerHTML.slice(0, 80) : "nothing"}`);
            }
        }
        right.scrollTo(0, 0);
        return problems;
    });
    return problems.concat((await classicMenu(browser)).cut.map((name) => `the menu cuts "${name}"`));
}

// The entries of the classic menu and those of them that its frame cuts.
function classicMenu(browser) {
    return browser.evaluate(() => {
        const left = window.frames.left, entries = [], cut = [];
        for (const link of left.document.querySelectorAll("a")) {
            const walker = left.document.createTreeWalker(link, NodeFilter.SHOW_TEXT);
            for (let node; (node = walker.nextNode());) {
                const end = node.data.replace(/[\u00a0\s]+$/, "").length;
                if (end === 0) continue;
                const range = left.document.createRange();
                range.setStart(node, 0);
                range.setEnd(node, end);
                const name = node.data.replace(/^[\u00a0\s]+|[\u00a0\s]+$/g, "");
                entries.push(name);
                if (range.getBoundingClientRect().right > left.innerWidth) cut.push(name);
            }
        }
        return { entries, cut, width: left.innerWidth };
    });
}

// ---- The classic page read whole ---------------------------------------------
// What keeps a classic page from being read whole: a label or a status text
// wider than its place, a label cut by the server (the page's label is not
// the whole label of the parameter's display line), a slider's label too
// faint on its bar, and a canvas not centred in its box or drawn at another
// size than it shows.
async function classicReadingProblems(browser) {
    const seen = await browser.evaluate(() => {
        const right = window.frames.right, d = right.document, problems = [], labels = [];
        const shown = (e) => e.getClientRects().length > 0 && right.getComputedStyle(e).visibility !== "hidden";
        const rgb = (text) => (/rgba?\(([^)]*)\)/.exec(text) || [0, "0,0,0"])[1].split(",").slice(0, 3).map(Number);
        const luminance = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
            .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
        const contrast = (a, b) => { const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
        const averageOf = (img) => {
            const c = d.createElement("canvas");
            c.width = img.naturalWidth; c.height = img.naturalHeight;
            if (c.width === 0 || c.height === 0) return null;
            const g = c.getContext("2d");
            g.drawImage(img, 0, 0);
            const data = g.getImageData(0, 0, c.width, c.height).data, sum = [0, 0, 0];
            let n = 0;
            for (let i = 0; i < data.length; i += 4) {
                if (data[i + 3] < 128) continue;
                for (let k = 0; k < 3; k++) sum[k] += data[i + k];
                n++;
            }
            return n === 0 ? null : sum.map((v) => v / n);
        };
        const texts = "div.box-text, div.box-text-left, div.box-text-checkbox, div.box-text-button, " +
            "div.content-slider-title-text, div.content-slider-value-text, input.content-string-gui";
        for (const box of [...d.querySelectorAll("div.box, div.box-half")].filter(shown)) {
            const outer = box.querySelector("[id^=external_]");
            const id = outer ? Number(outer.id.slice(9)) : 0;
            const b = box.getBoundingClientRect();
            for (const e of [...box.querySelectorAll(texts)].filter(shown)) {
                const text = (e.value !== undefined ? e.value : e.textContent).trim();
                if (text === "") continue;
                if (e.scrollWidth > e.clientWidth + 1)
                    problems.push(`"${text}" of widget ${id} is cut (${e.scrollWidth} > ${e.clientWidth} px)`);
                if (e.tagName === "DIV" && !e.classList.contains("content-slider-value-text") && labels.every((l) => l.id !== id))
                    labels.push({ id, text });
                if (!e.className.startsWith("content-slider")) continue;
                const bar = d.getElementById(`sliderbar_${id}`), back = d.getElementById(`sliderback_${id}`);
                const color = rgb(right.getComputedStyle(e).color);
                for (const img of [back, bar]) {
                    if (!img || img.getBoundingClientRect().width < 4) continue;
                    const under = averageOf(img);
                    // 2.5:1 without the dark halo the texts have: white on the
                    // green bar is 2.85:1; the mid grey of old on the grey
                    // bar of a disabled slider was 1.2:1.
                    if (under && contrast(color, under) < 2.5)
                        problems.push(`"${text}" of widget ${id} is faint on its slider (${contrast(color, under).toFixed(2)}:1)`);
                }
            }
            for (const canvas of [...box.querySelectorAll("canvas")].filter(shown)) {
                const c = canvas.getBoundingClientRect();
                // The page sizes a canvas's drawing when it comes into view.
                if (c.bottom <= 0 || c.top >= right.innerHeight) continue;
                const gaps = [c.left - b.left, b.right - c.right, c.top - b.top, b.bottom - c.bottom].map(Math.round);
                if (Math.abs(gaps[0] - gaps[1]) > 2 || Math.abs(gaps[2] - gaps[3]) > 2 || gaps.some((g) => g < 0))
                    problems.push(`canvas ${canvas.id} is off its box (gaps left, right, top, bottom ${gaps})`);
                if (Math.abs(canvas.width - c.width) > 1 || Math.abs(canvas.height - c.height) > 1)
                    problems.push(`canvas ${canvas.id} draws ${canvas.width}x${canvas.height} and shows ${c.width}x${c.height}`);
            }
        }
        return { problems, labels };
    });
    const problems = seen.problems;
    if (seen.labels.length > 0) {
        const query = encodeURIComponent(JSON.stringify(Object.fromEntries(seen.labels.map((l) => [l.id, {}]))));
        const reply = await (await fetch(`${origin}/json-1/${query}`, { method: "POST" })).json();
        for (const { id, text } of seen.labels) {
            const whole = ((reply[String(id)] || {}).text || "").split("|")[0].trim();
            if (whole !== "" && whole !== text) problems.push(`widget ${id} shows "${text}" for "${whole}"`);
        }
    }
    return problems;
}

async function screenshot(browser, name) {
    writeFileSync(join(shots, `${name}.png`), await browser.screenshot());
}

async function main() {
    mkdirSync(shots, { recursive: true });
    let child = startProgram();
    if ((await waitForServer(30)) === null) {
        console.log("FAIL: the web interface did not answer");
        await stopProgram(child);
        process.exit(1);
    }
    const layout = await (await fetch(`${origin}/layout.json`)).json();
    const browser = await Browser.launch({ width: 1280, height: 800 });
    try {
        await browser.setViewport(1280, 800);
        await browser.goto(`${origin}/stream`);
        await browser.waitFor(() => window.QuillmuxApp && document.querySelectorAll("[data-widget]").length > 5, 20000);
        await browser.waitFor(() => document.getElementById("qm-overlay").classList.contains("qm-hidden"), 20000);
        check(true, "the page loads and connects");
        // The page may poll over HTTP until its socket has opened.
        const overWebSocket = () => window.QuillmuxApp.connection.useWebSocket &&
            window.QuillmuxApp.connection.socket !== null && window.QuillmuxApp.connection.socket.readyState === 1;
        check(await browser.waitFor(overWebSocket, 5000).catch(() => false), "the update loop runs over the WebSocket");
        const about = await (await fetch(`${origin}/files/AboutQuillmuxDecoder.html`)).text();
        check(["PortAudio", "FFTW", "libsodium", "Crypto++", "fmt", "Boost", "libsndfile", "jQuery"].every((n) => about.includes(n)),
            "the About page lists the libraries of this build");

        // Every page of the layout renders its widgets.
        for (const page of layout.pages) {
            await browser.evaluate((url) => document.querySelector(`.qm-nav-link[data-url="${url}"]`).click(), page.url);
            const rows = await browser.waitFor(() => document.querySelectorAll(".qm-outlet [data-widget]").length, 5000)
                .catch(() => 0);
            check(rows > 0, `page ${page.url} shows its widgets (${rows})`);
            await sleep(1500);
            await screenshot(browser, `page${page.url.replace(/\//g, "_")}`);
            // Two views of a parameter at most, 0 and 1, each shown once.
            const views = await browser.evaluate(() => window.QuillmuxApp.views.map((v) => `${v.id}/${v.viewIndex}`));
            check(views.every((v) => /\/[01]$/.test(v)) && new Set(views).size === views.length,
                `page ${page.url} uses views 0 and 1 only, each once (${views.filter((v) => !/\/[01]$/.test(v))})`);
            const canvases = await everyCanvasChanges(browser);
            check(canvases.unchanged.length === 0,
                `every canvas on page ${page.url} changes over 3 s (${canvases.count}; unchanged: ${canvases.unchanged})`);
            await browser.evaluate(() => window.scrollTo(0, 0));
        }

        // A tab asks only for what it shows: nothing from a collapsed
        // section until it opens, and on a page without canvases no more
        // than five requests a second.
        const recordGroups = (ms) => browser.evaluate((wait) => new Promise((resolve) => {
            const connection = window.QuillmuxApp.connection, send = connection.send, sent = [];
            connection.send = function (groups) { sent.push(groups); return send.call(connection, groups); };
            setTimeout(() => { connection.send = send; resolve(sent); }, wait);
        }), ms);
        const widgetsIn = (requests) => new Set(requests.join("").split("/").filter(Boolean).map((g) => Number(g.split(",")[0])));
        await browser.evaluate(() => { const box = document.querySelector(".qm-advanced input"); box.checked = true; box.dispatchEvent(new Event("change")); });
        await browser.evaluate(() => document.querySelector('.qm-nav-link[data-url="/stream"]').click());
        await browser.waitFor(() => document.querySelector(".qm-toggle"), 5000);
        const hiddenIds = await browser.evaluate(() => [...document.querySelectorAll(".qm-toggle-body [data-widget]")].map((e) => Number(e.dataset.widget)));
        const closed = widgetsIn(await recordGroups(1500));
        check(hiddenIds.length > 0 && hiddenIds.every((id) => !closed.has(id)),
            `a collapsed section's widgets are not asked for (${hiddenIds.filter((id) => closed.has(id))})`);
        await browser.evaluate(() => document.querySelector(".qm-toggle").click());
        const opened = widgetsIn(await recordGroups(1500));
        check(hiddenIds.every((id) => opened.has(id)), "an opened section's widgets are asked for");
        await browser.evaluate(() => { const box = document.querySelector(".qm-advanced input"); box.checked = false; box.dispatchEvent(new Event("change")); });
        await browser.evaluate(() => document.querySelector('.qm-nav-link[data-url="/system_info"]').click());
        await sleep(500);
        const valueRequests = await recordGroups(3000);
        check(valueRequests.length >= 3 && valueRequests.length <= 17,
            `a page without canvases asks at most five times a second (${valueRequests.length} in 3 s)`);

        // The stream page's canvases draw real pictures.
        await browser.evaluate(() => document.querySelector('.qm-nav-link[data-url="/stream"]').click());
        await sleep(3000);
        const receiverDrawn = await canvasDrawn(browser, '.qm-meter-bar [data-widget="11159"] canvas', 1);
        check(receiverDrawn, "the receiver graph draws");
        if (!receiverDrawn) {
            console.log("receiver views:", await browser.evaluate(() => JSON.stringify(window.QuillmuxApp.views
                .filter((v) => v.id === 11159).map((v) => ({ view: v.viewIndex, size: [v.canvas.width, v.canvas.height],
                    state: v.lastState && Object.assign({}, v.lastState, { columns: v.lastState.columns.slice(-4) }) })))));
        }
        check(await canvasDrawn(browser, '.qm-meter-bar [data-widget="10252"] canvas'), "the wave scope draws");
        check(await canvasDrawn(browser, '.qm-meter-bar [data-widget="10251"] canvas'), "the MPX spectrum draws");

        // Settings changed through the page reach the program.
        await browser.evaluate(() => document.querySelector('.qm-nav-link[data-url="/security"]').click());
        await browser.waitFor(() => document.querySelector('[data-widget="6676"] input'), 5000);
        await browser.evaluate(() => { const box = document.querySelector('[data-widget="6676"] input'); box.click(); });
        await browser.evaluate(() => document.querySelector('.qm-nav-link[data-url="/system_info"]').click());
        await browser.waitFor(() => document.querySelector('[data-widget="4121"] input'), 5000);
        await browser.evaluate(() => {
            const field = document.querySelector('[data-widget="4121"] input');
            field.value = "192.168.7.0/24";
            field.dispatchEvent(new Event("change"));
        });
        await browser.evaluate(() => document.querySelector('.qm-nav-link[data-url="/soundcards"]').click());
        await browser.waitFor(() => document.querySelector('[data-widget="6672"] select'), 5000);
        await browser.evaluate(() => {
            const choice = document.querySelector('[data-widget="6672"] select');
            choice.value = choice.options[choice.options.length - 1].value;
            choice.dispatchEvent(new Event("change"));
        });
        await browser.evaluate(() => document.querySelector('.qm-nav-link[data-url="/stream"]').click());
        await browser.waitFor(() => document.querySelector('[data-widget="4650"] .qm-number'), 5000);
        await browser.evaluate(() => {
            const number = document.querySelector('[data-widget="4650"] .qm-number');
            number.value = "17";
            number.dispatchEvent(new Event("change"));
        });
        await sleep(1500);
        // A text that is no number, and a number the program does not take,
        // are shown as refused and the program's value comes back.
        for (const typed of ["abc", "500"]) {
            await browser.evaluate((text) => {
                const number = document.querySelector('[data-widget="4650"] .qm-number');
                number.focus();
                number.value = text;
                number.dispatchEvent(new Event("change"));
            }, typed);
            const refused = await browser.waitFor(() => {
                const number = document.querySelector('[data-widget="4650"] .qm-number');
                const note = document.querySelector('[data-widget="4650"] .qm-refusal');
                return number.classList.contains("qm-refused") && !note.classList.contains("qm-hidden") &&
                    /^17/.test(number.value) && note.textContent;
            }, 5000).catch(() => false);
            check(refused, `typing "${typed}" in a number box shows it refused and puts back 17 (${refused})`);
            await screenshot(browser, `number_refused_${typed}`);
        }
        await browser.evaluate(() => document.querySelector('[data-widget="4650"] .qm-number').blur());
        // A number in a whole-number box (the stream's port) is refused as
        // not a whole number, not as no number at all.
        const portBefore = await browser.evaluate(() => document.querySelector('[data-widget="4647"] input').value);
        await browser.evaluate(() => {
            const port = document.querySelector('[data-widget="4647"] input');
            port.focus();
            port.value = "80.9";
            port.dispatchEvent(new Event("change"));
        });
        const portNote = await browser.evaluate(() => {
            const port = document.querySelector('[data-widget="4647"] input');
            port.blur();
            return { value: port.value, note: document.querySelector('[data-widget="4647"] .qm-refusal').textContent };
        });
        check(/"80\.9" is not a whole number/.test(portNote.note) && portNote.value === portBefore,
            `typing "80.9" in a whole-number box says it is not a whole number and puts back ${portBefore} (${JSON.stringify(portNote)})`);
        const notify = await readParameter(6676);
        const device = await readParameter(4121);
        const emphasis = await readParameter(6672);
        const timeout = await readParameter(4650);
        console.log("read back:", JSON.stringify({ notify, device, timeout, emphasis }));
        check(notify && notify.value === "1", "a switch set on the page reads back through /json");
        check(device && device.value === "192.168.7.0/24", "a text set on the page reads back through /json");
        check(emphasis && /75/.test(emphasis.text || ""), "a choice set on the page reads back through /json");
        check(timeout && /^17/.test(timeout.value || ""), "a number set on the page reads back through /json");
        const bareJson = await fetch(`${origin}/json`);
        const bareText = await bareJson.text();
        check(bareJson.status === 409 && bareText.includes("/json-1/") && !bareText.includes("/update-1/"),
            `a bare /json names the route that works, /json-1/ (${bareJson.status} ${JSON.stringify(bareText)})`);

        // The error list shows a message and dismisses it: protection on
        // without a key makes the program say why it drops the stream.
        await browser.evaluate(() => document.querySelector('.qm-nav-link[data-url="/security"]').click());
        await browser.waitFor(() => document.querySelector('[data-widget="5349"] input'), 5000);
        await browser.evaluate(() => document.querySelector('[data-widget="5349"] input').click());
        const shown = await browser.waitFor(() => document.querySelectorAll(".qm-errors .qm-error").length, 15000).catch(() => 0);
        check(shown > 0, "the error list shows a message");
        await browser.evaluate(() => document.querySelector('[data-widget="5349"] input').click());
        await browser.evaluate(() => document.querySelector(".qm-errors .qm-icon-button").click());
        await screenshot(browser, "error_list");
        await browser.evaluate(() => {
            const all = document.querySelector(".qm-errors .qm-dismiss-all") || document.querySelector(".qm-errors .qm-dismiss");
            if (all) all.click();
        });
        const gone = await browser.waitFor(() => document.querySelectorAll(".qm-errors .qm-error").length === 0, 10000)
            .then(() => true, () => false);
        check(gone, "the error list dismisses its messages");
        check(browser.pageErrors.length === 0, `no script error on the page ${JSON.stringify(browser.pageErrors)}`);
        const consoleErrors = browser.consoleMessages.filter((m) => m.type === "error");
        check(consoleErrors.length === 0, `no console error ${JSON.stringify(consoleErrors)}`);

        // A phone: the page fits 390 pixels without sideways scrolling.
        await browser.setViewport(390, 844, true);
        await sleep(1000);
        const overflow = await browser.evaluate(() => document.documentElement.scrollWidth);
        check(overflow <= 390, `the page fits a 390-pixel phone screen (${overflow})`);
        await screenshot(browser, "phone_security");
        await browser.setViewport(1280, 800);

        // The program stops: the connection-lost overlay; it returns: the
        // page reconnects on its own.
        await stopProgram(child);
        const settings = settingsText();
        check(/^Write file on stream drop=1\r?$/m.test(settings), "the switch reached the settings file");
        check(/^Whitelist=192\.168\.7\.0\/24\r?$/m.test(settings), "the text reached the settings file");
        check(/^Backup timeout=17(\.0*)?\r?$/m.test(settings), "the number reached the settings file");
        const lost = await browser.waitFor(() => !document.getElementById("qm-overlay").classList.contains("qm-hidden"), 15000)
            .then(() => true, () => false);
        check(lost, "the connection-lost overlay appears when the program stops");
        await screenshot(browser, "connection_lost");
        child = startProgram();
        const answered = await waitForServer(30);
        // The page is back within 2 s of the program answering again (its
        // reload included), not at the next try of a slow retry. Looked at
        // every 50 ms; a look during the reload itself may fail.
        let backAt = null;
        while (answered !== null && backAt === null && Date.now() - answered < 60000) {
            const back = await browser.evaluate(() => !!window.QuillmuxApp &&
                document.getElementById("qm-overlay").classList.contains("qm-hidden") &&
                document.querySelectorAll("[data-widget]").length > 5).catch(() => false);
            if (back) backAt = Date.now();
            else await sleep(50);
        }
        check(backAt !== null, "the page reconnects when the program returns");
        if (backAt !== null) {
            check(backAt - answered <= 2000,
                `the page is back within 2 s of the program answering again (${backAt - answered} ms)`);
        }

        // The classic interface: the frameset, its menu down to a group,
        // and a switch there changing a setting.
        const before = browser.consoleMessages.length;
        await browser.goto(`${origin}/st`);
        await browser.waitFor(() => window.frames.left && window.frames.left.document.querySelectorAll("a").length > 0, 15000);
        // On first open, before any click, the menu shows its entries whole
        // ("Demodulated Output" among them), once its frame has loaded.
        let firstMenu = await classicMenu(browser);
        for (const until = Date.now() + 3000; firstMenu.cut.length > 0 && Date.now() < until;) {
            await sleep(100);
            firstMenu = await classicMenu(browser);
        }
        check(firstMenu.entries.includes("Demodulated Output") && firstMenu.cut.length === 0,
            `the classic menu shows every entry whole on first open (menu ${firstMenu.width} px wide; ` +
            `cut: ${JSON.stringify(firstMenu.cut)}; entries: ${JSON.stringify(firstMenu.entries)})`);
        await screenshot(browser, "classic_first_open");
        // Every group of the menu, at 1280 x 800: each widget in its own
        // place, readable and clickable; a canvas there changes.
        const menuGroups = () => browser.evaluate(() => [...window.frames.left.document.querySelectorAll("a")]
            .map((a) => Number(/\/left\/(\d+)/.exec(a.getAttribute("href"))[1])));
        const visited = new Set();
        const queue = await menuGroups();
        while (queue.length > 0) {
            const group = queue.shift();
            if (visited.has(group)) continue;
            visited.add(group);
            await browser.evaluate((g) => [...window.frames.left.document.querySelectorAll("a")]
                .find((a) => a.getAttribute("href").includes(`/left/${g}?`)).click(), group);
            await browser.waitFor((g) => window.frames.right && window.frames.right.location.pathname.startsWith(`/right/${g},`) &&
                window.frames.right.document.readyState === "complete" && window.frames.left.document.readyState === "complete" &&
                window.frames.left.document.quillmuxFitted, 15000, group);
            await sleep(1500);
            queue.push(...(await menuGroups()));
            const problems = await classicLayoutProblems(browser);
            check(problems.length === 0, `classic page ${group} lays out every widget in its own place ${JSON.stringify(problems)}`);
            const reading = await classicReadingProblems(browser);
            check(reading.length === 0, `classic page ${group} shows every label, text and canvas whole ${JSON.stringify(reading)}`);
            await screenshot(browser, `classic_${group}`);
            const canvases = await everyCanvasChanges(browser, "window.frames.right.document");
            check(canvases.unchanged.length === 0,
                `every canvas on classic page ${group} changes over 3 s (${canvases.count}; unchanged: ${canvases.unchanged})`);
        }
        check(visited.size >= 6, `the classic menu leads to every group (${[...visited]})`);
        await browser.goto(`${origin}/st`);
        await browser.waitFor(() => window.frames.left && window.frames.left.document.querySelectorAll("a").length > 2, 15000);
        for (const group of [11030, 11792]) {
            await browser.evaluate((g) => [...window.frames.left.document.querySelectorAll("a")]
                .find((a) => a.getAttribute("href").includes(`/left/${g}?`)).click(), group);
            await sleep(1500);
            await browser.waitFor(() => window.frames.left && window.frames.left.document.readyState === "complete", 10000);
        }
        await browser.waitFor(() => window.frames.right && window.frames.right.document.getElementById("button_6677_M"), 15000);
        await sleep(1500);
        await browser.evaluate(() => window.frames.right.document.getElementById("button_6677_M").click());
        const classicSet = await (async () => {
            for (let i = 0; i < 30; i++) {
                const value = await readParameter(6677);
                if (value && value.value === "1") return true;
                await sleep(200);
            }
            return false;
        })();
        check(classicSet, "a classic switch changes the setting");
        await screenshot(browser, "classic_security");
        const classicErrors = browser.consoleMessages.slice(before)
            .filter((m) => m.type === "error" && !m.text.includes("/favicon.ico"));
        check(classicErrors.length === 0 && browser.pageErrors.length === 0,
            `the classic pages load without errors ${JSON.stringify(classicErrors)} ${JSON.stringify(browser.pageErrors)}`);
    } catch (e) {
        failures.push(String(e && e.stack || e));
        console.log(`FAIL: ${e && e.stack || e}`);
    } finally {
        await browser.close();
        await stopProgram(child);
    }
    if (failures.length > 0) {
        console.log(`--- the program's log:\n${logText().slice(-4000)}`);
        process.exit(1);
    }
}

main();
