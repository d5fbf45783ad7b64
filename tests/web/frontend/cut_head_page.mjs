// A page of another site (127.0.0.2) in headless Chromium tries to change
// the white list with requests padded past the server's 32 KB head buffer,
// so that its Origin and fetch-metadata lines would not fit: a
// fetch(..., {mode: "no-cors"}) and a hidden form, each with a 33 KB target.
// Both are refused and the white list stays as it was.
//
//   node cut_head_page.mjs <web port>
//
// Exit status 0 when every check passed; each failure is printed.
import { createServer } from "node:http";
import { Browser } from "./browser.mjs";
import { check, runChecks } from "./checks.mjs";

const [webPort] = process.argv.slice(2);
const origin = `http://127.0.0.1:${webPort}`;

const pad = "x".repeat(33 * 1024);
// The JSON route reads the object and passes over what follows it, so the
// padding rides behind a set that a whole head would carry the same way.
const fetchTarget = `${origin}/json-1/{"4121":{"new_value":"/0"}}${pad}`;
const formTarget = `${origin}/json-1/{"4121":{"new_value":"10.9.8.7"}}?${pad}`;

// "?fetch" or "?form": the one request the page makes.
const attackPage = `<!doctype html><html><body>
<iframe name="sink" style="display:none"></iframe>
<form id="padded" method="POST" target="sink" action='${formTarget}' style="display:none">
<input type="hidden" name="a" value="b"></form>
<script>
window.result = "pending";
if (location.search === "?fetch") {
    fetch(${JSON.stringify(fetchTarget)}, { mode: "no-cors", method: "POST" })
        .then(() => { result = "answered"; })
        .catch(() => { result = "refused"; });
} else {
    document.querySelector("iframe").addEventListener("load", () => { result = "answered"; });
    document.getElementById("padded").submit();
}
setTimeout(() => { if (result === "pending") result = "no answer"; }, 8000);
</script>
</body></html>`;

async function whitelist() {
    const reply = await fetch(`${origin}/json-1/{"4121":{}}`, { method: "POST" });
    const found = /"value": "([^"]*)"/.exec(await reply.text());
    return reply.status === 200 && found ? found[1] : null;
}

async function main() {
    const before = await whitelist();
    check(before !== null && before !== "/0", `the white list to start from: ${before}`);
    const server = await new Promise((resolve) => {
        const page = createServer((request, response) => {
            response.writeHead(200, { "Content-Type": "text/html" });
            response.end(attackPage);
        });
        page.listen(0, "127.0.0.2", () => resolve(page));
    });
    const browser = await Browser.launch({ width: 800, height: 600 });
    try {
        for (const attack of ["fetch", "form"]) {
            await browser.goto(`http://127.0.0.2:${server.address().port}/?${attack}`);
            const result = await browser.waitFor(() => window.result !== "pending" && window.result, 15000);
            console.log(`a page of 127.0.0.2, padded ${attack}: ${result}`);
            check(result !== "no answer", `the padded ${attack} was sent and ended`);
            const now = await whitelist();
            check(now === before, `the padded ${attack} left the white list as it was (${before} -> ${now})`);
            if (now !== before) // each attack is judged on its own
                await fetch(`${origin}/json-1/{"4121":{"new_value":"${before}"}}`, { method: "POST" });
        }
    } finally {
        await browser.close();
        server.close();
    }
}

runChecks(main);
