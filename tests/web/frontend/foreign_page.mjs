// Another site's page against the running program, in headless Chromium:
// a page served from 127.0.0.2 (another site) and one from another port of
// 127.0.0.1 (the same site, another origin) load "/objects.js" as a script,
// and fetch it; neither gets anything. The
// program's own page and a plain client without fetch metadata still do.
//
//   node foreign_page.mjs <web port>
//
// Exit status 0 when every check passed; each failure is printed.
import { createServer } from "node:http";
import { Browser } from "./browser.mjs";
import { check, runChecks } from "./checks.mjs";

const [webPort] = process.argv.slice(2);
const origin = `http://127.0.0.1:${webPort}`;

// What a foreign page tries: the interface's settings script (it would
// define WIDGETTYPE) and a fetch of it. A script of the other test server
// (another origin too) shows that this browser does load scripts across
// origins, so a refused load is the program's doing.
const attackPage = (probeUrl) => `<!doctype html><html><body><script>
window.result = { script: "pending", fetched: "pending" };
</script>
<script src="${probeUrl}" onerror="result.probe = 'failed'"></script>
<script src="${origin}/objects.js" onload="result.script = 'loaded'" onerror="result.script = 'refused'"></script>
<script>
result.readable = typeof WIDGETTYPE !== "undefined";
fetch("${origin}/objects.js", { mode: "no-cors" })
    .then((r) => r.blob()).then((b) => { result.fetched = "size " + b.size; })
    .catch(() => { result.fetched = "refused"; });
</script>
</body></html>`;

function servePage(address) {
    return new Promise((resolve) => {
        const server = createServer((request, response) => {
            if (request.url === "/probe.js") {
                response.writeHead(200, { "Content-Type": "application/javascript" });
                response.end("window.result.probe = 'loaded';");
                return;
            }
            response.writeHead(200, { "Content-Type": "text/html" });
            response.end(attackPage(server.probeUrl));
        });
        server.listen(0, address, () => resolve(server));
    });
}

async function attackFrom(browser, server, label) {
    const { address, port } = server.address();
    await browser.goto(`http://${address}:${port}/`);
    const result = await browser.waitFor(() => window.result.script !== "pending" &&
        window.result.fetched !== "pending" && window.result, 10000);
    console.log(`${label}:`, JSON.stringify(result));
    check(result.probe === "loaded", `${label}: a script of another origin loads in this browser`);
    check(result.script === "refused" && !result.readable, `${label}: "/objects.js" as a script gets nothing`);
    // An opaque reply never shows its size; a refused load reads as empty.
    check(result.fetched === "refused" || result.fetched === "size 0", `${label}: a fetch of "/objects.js" gets nothing`);
}

async function main() {
    const plain = await fetch(`${origin}/objects.js`);
    const plainText = await plain.text();
    check(plain.status === 200 && plainText.includes("WIDGETTYPE"), "a client without fetch metadata still gets /objects.js");
    check(plain.headers.get("x-content-type-options") === "nosniff" &&
        plain.headers.get("cross-origin-resource-policy") === "same-origin" &&
        /frame-ancestors 'self'/.test(plain.headers.get("content-security-policy") || ""),
    "the reply carries nosniff, same-origin resource policy and the frame policy");

    const foreignSite = await servePage("127.0.0.2");
    const otherPort = await servePage("127.0.0.1");
    const originOf = (server) => `http://${server.address().address}:${server.address().port}`;
    foreignSite.probeUrl = `${originOf(otherPort)}/probe.js`;
    otherPort.probeUrl = `${originOf(foreignSite)}/probe.js`;
    const browser = await Browser.launch({ width: 800, height: 600 });
    try {
        await attackFrom(browser, foreignSite, "a page of 127.0.0.2");
        await attackFrom(browser, otherPort, "a page of another port of 127.0.0.1");

        // The interface's own page still loads its script.
        await browser.goto(`${origin}/`);
        const own = await browser.evaluate(async (url) => {
            const reply = await fetch(url);
            return { status: reply.status, text: (await reply.text()).slice(0, 2000) };
        }, "/objects.js");
        check(own.status === 200 && own.text.includes("WIDGETTYPE"), "the interface's own page still gets /objects.js");
    } finally {
        await browser.close();
        foreignSite.close();
        otherPort.close();
    }
}

runChecks(main);
