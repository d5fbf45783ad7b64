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

const [webPort] = process.argv.slice(2);
const origin = `http://127.0.0.1:${webPort}`;
const failures = [];

function check(condition, message) {
    if (!condition) {
        failures.push(message);
        console.log(`FAIL: ${message}`);
    } else {
        console.log(`ok: ${message}`);
    }
}

const pad = "x".repeat(33 * 1024);
// The JSON route reads the object and passes over what follows it, so the
// padding rides behind a set that a whole head would carry the same way.
const fetchTarget = `${origin}/json-1/{"4121":{"new_value":"/0"}}${pad}`;
const formTarget = `${origin}/json-1/{"4121":{"new_value":"10.9.8.7"}}?${pad}`;

const attackPage = `<!doctype html><html><body>
<iframe name="sink" style="display:none"></iframe>
<form id="padded" method="POST" target="sink" action='${formTarget}' style="display:none">
<input type="hidden" name="a" value="b"></form>
<script>
window.result = { fetched: "pending", form: "pending" };
fetch(${JSON.stringify(fetchTarget)}, { mode: "no-cors", method: "POST" })
    .then(() => { result.fetched = "answered"; })
    .catch(() => { result.fetched = "refused"; });
document.querySelector("iframe").addEventListener("load", () => { result.form = "answered"; });
document.getElementById("padded").submit();
setTimeout(() => { if (result.form === "pending") result.form = "no answer"; }, 8000);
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
        await browser.goto(`http://127.0.0.2:${server.address().port}/`);
        const result = await browser.waitFor(() => window.result.fetched !== "pending" &&
            window.result.form !== "pending" && window.result, 15000);
        console.log("a page of 127.0.0.2, 33 KB targets:", JSON.stringify(result));
        check(result.fetched !== "pending" && result.form === "answered", "both padded requests were sent and answered");
    } finally {
        await browser.close();
        server.close();
    }
    const after = await whitelist();
    check(after === before, `the padded fetch and form left the white list as it was (${before} -> ${after})`);
    if (failures.length > 0) {
        console.log(`${failures.length} check(s) failed`);
        process.exit(1);
    }
}

main().catch((error) => {
    console.log(`FAIL: ${error.stack || error}`);
    process.exit(1);
});
