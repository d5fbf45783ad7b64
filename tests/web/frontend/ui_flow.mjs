// The web interface as an operator uses it, in headless Chromium against
// the running program. Started by the browser test (tests/app), which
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

const [program, home, webPort, shots] = process.argv.slice(2);
const origin = `http://127.0.0.1:${webPort}`;
const failures = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function check(condition, message) {
    if (!condition) {
        failures.push(message);
        console.log(`FAIL: ${message}`);
    } else {
        console.log(`ok: ${message}`);
    }
}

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

async function waitForServer(seconds) {
    const deadline = Date.now() + seconds * 1000;
    while (Date.now() < deadline) {
        try {
            const reply = await fetch(`${origin}/layout.json`);
            if (reply.status === 200) return true;
        } catch { /* not up yet */ }
        await sleep(200);
    }
    return false;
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
// that holds the time label (grid lines are darker than any trace).
function canvasDrawn(browser, selector) {
    return browser.evaluate((sel) => {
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
        return lit > width / 4 && rows.size >= 6;
    }, selector);
}

async function screenshot(browser, name) {
    writeFileSync(join(shots, `${name}.png`), await browser.screenshot());
}

async function main() {
    mkdirSync(shots, { recursive: true });
    let child = startProgram();
    if (!(await waitForServer(30))) {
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
        check(await browser.evaluate(() => window.QuillmuxApp.connection.useWebSocket &&
            window.QuillmuxApp.connection.socket.readyState === 1), "the update loop runs over the WebSocket");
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
        }

        // The stream page's canvases draw real pictures.
        await browser.evaluate(() => document.querySelector('.qm-nav-link[data-url="/stream"]').click());
        await sleep(3000);
        const receiverDrawn = await canvasDrawn(browser, '.qm-meter-bar [data-widget="11159"] canvas');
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
        const notify = await readParameter(6676);
        const device = await readParameter(4121);
        const emphasis = await readParameter(6672);
        const timeout = await readParameter(4650);
        console.log("read back:", JSON.stringify({ notify, device, timeout, emphasis }));
        check(notify && notify.value === "1", "a switch set on the page reads back through /json");
        check(device && device.value === "192.168.7.0/24", "a text set on the page reads back through /json");
        check(emphasis && /75/.test(emphasis.text || ""), "a choice set on the page reads back through /json");
        check(timeout && /^17/.test(timeout.value || ""), "a number set on the page reads back through /json");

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
        await waitForServer(30);
        const back = await browser.waitFor(() => window.QuillmuxApp &&
            document.getElementById("qm-overlay").classList.contains("qm-hidden") &&
            document.querySelectorAll("[data-widget]").length > 5, 60000).then(() => true, () => false);
        check(back, "the page reconnects when the program returns");

        // The classic interface: the frameset, its menu down to a group,
        // and a switch there changing a setting.
        const before = browser.consoleMessages.length;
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
