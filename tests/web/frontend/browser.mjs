// A headless Chromium driven over the DevTools protocol on a pipe (no npm
// package, no debugging port): the browser reads commands from its fd 3 and
// writes replies and events to fd 4, each message NUL-terminated JSON.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function chromiumPath() {
    return process.env.QUILLMUX_CHROMIUM || "/usr/bin/chromium";
}

export class Browser {
    static async launch({ width = 1280, height = 800 } = {}) {
        const profile = mkdtempSync(join(tmpdir(), "quillmux-chromium-"));
        const args = [
            "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-dev-shm-usage", "--remote-debugging-pipe", `--user-data-dir=${profile}`,
            `--window-size=${width},${height}`, "about:blank",
        ];
        const child = spawn(chromiumPath(), args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"], detached: true });
        const browser = new Browser(child, profile);
        await browser.#attachFirstPage();
        return browser;
    }

    #child; #profile; #nextId = 1; #pending = new Map(); #listeners = []; #buffer = ""; #sessionId = null;
    consoleMessages = []; pageErrors = [];

    constructor(child, profile) {
        this.#child = child;
        this.#profile = profile;
        child.stderr.on("data", () => {});
        child.stdio[4].on("data", (chunk) => this.#receive(chunk));
    }

    #receive(chunk) {
        this.#buffer += chunk.toString("utf8");
        let end;
        while ((end = this.#buffer.indexOf("\0")) >= 0) {
            const message = JSON.parse(this.#buffer.slice(0, end));
            this.#buffer = this.#buffer.slice(end + 1);
            if (message.id !== undefined && this.#pending.has(message.id)) {
                const { resolve, reject } = this.#pending.get(message.id);
                this.#pending.delete(message.id);
                if (message.error) reject(new Error(`${message.error.message} (${message.error.code})`));
                else resolve(message.result);
            } else if (message.method) {
                this.#onEvent(message);
            }
        }
    }

    #onEvent(message) {
        if (message.method === "Runtime.consoleAPICalled") {
            const text = message.params.args.map((a) => a.value ?? a.description ?? "").join(" ");
            this.consoleMessages.push({ type: message.params.type, text });
        } else if (message.method === "Runtime.exceptionThrown") {
            const d = message.params.exceptionDetails;
            this.pageErrors.push((d.exception && d.exception.description) || d.text);
        } else if (message.method === "Log.entryAdded") {
            const e = message.params.entry;
            this.consoleMessages.push({ type: e.level, text: `${e.text} ${e.url || ""}`.trim() });
        }
        for (const listener of this.#listeners.slice()) listener(message);
    }

    send(method, params = {}, sessionId = this.#sessionId) {
        const id = this.#nextId++;
        const message = { id, method, params };
        if (sessionId) message.sessionId = sessionId;
        return new Promise((resolve, reject) => {
            this.#pending.set(id, { resolve, reject });
            this.#child.stdio[3].write(JSON.stringify(message) + "\0");
        });
    }

    waitForEvent(method, timeoutMs = 15000) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => { done(); reject(new Error(`timed out waiting for ${method}`)); }, timeoutMs);
            const listener = (message) => { if (message.method === method) { done(); resolve(message.params); } };
            const done = () => { clearTimeout(timer); this.#listeners = this.#listeners.filter((l) => l !== listener); };
            this.#listeners.push(listener);
        });
    }

    async #attachFirstPage() {
        const { targetInfos } = await this.send("Target.getTargets", {}, null);
        const page = targetInfos.find((t) => t.type === "page");
        const { sessionId } = await this.send("Target.attachToTarget", { targetId: page.targetId, flatten: true }, null);
        this.#sessionId = sessionId;
        await this.send("Page.enable");
        await this.send("Runtime.enable");
        await this.send("Log.enable");
    }

    async setViewport(width, height, mobile = false) {
        await this.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile });
    }

    async goto(url, timeoutMs = 15000) {
        const loaded = this.waitForEvent("Page.loadEventFired", timeoutMs);
        await this.send("Page.navigate", { url });
        await loaded;
    }

    // Evaluates an expression (a string, or a function with JSON arguments)
    // in the page and returns its value; a thrown error is rethrown here.
    async evaluate(expression, ...args) {
        const source = typeof expression === "function"
            ? `(${expression.toString()})(...${JSON.stringify(args)})` : expression;
        const reply = await this.send("Runtime.evaluate", { expression: source, awaitPromise: true, returnByValue: true });
        if (reply.exceptionDetails) {
            const d = reply.exceptionDetails;
            throw new Error((d.exception && d.exception.description) || d.text);
        }
        return reply.result.value;
    }

    async waitFor(expression, timeoutMs = 10000, ...args) {
        const deadline = Date.now() + timeoutMs;
        for (;;) {
            const value = await this.evaluate(expression, ...args);
            if (value) return value;
            if (Date.now() > deadline) throw new Error(`timed out waiting for: ${expression.toString().slice(0, 120)}`);
            await new Promise((r) => setTimeout(r, 100));
        }
    }

    async screenshot() {
        const { data } = await this.send("Page.captureScreenshot", { format: "png" });
        return Buffer.from(data, "base64");
    }

    async close() {
        try { await Promise.race([this.send("Browser.close", {}, null), new Promise((r) => setTimeout(r, 2000))]); } catch { /* already gone */ }
        // The whole process group: the browser's helpers write into the
        // profile folder until they are gone.
        if (this.#child.exitCode === null) {
            const exited = new Promise((r) => this.#child.once("exit", r));
            try { process.kill(-this.#child.pid, "SIGKILL"); } catch { this.#child.kill("SIGKILL"); }
            await exited;
        } else {
            try { process.kill(-this.#child.pid, "SIGKILL"); } catch { /* already gone */ }
        }
        try {
            rmSync(this.#profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
        } catch { /* a leftover temporary folder is harmless */ }
    }
}
