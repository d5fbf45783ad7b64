// The classic interface's runtime: it keeps the widgets of a generated
// settings page current and sends the operator's changes. The page's widget
// script builds the controls (divs of class "oldstyle" whose id is the
// widget id, and canvases from Html5) and calls on_receive for every change;
// this script polls "/update" for those widgets, hands the new values to the
// page's update_old_* functions and draws the canvases with the drawing
// routines it shares with the modern interface.
//
// "objects.js" (WIDGET, WIDGETTYPE, GUI_INDEX) is included by the page after
// this script, so everything here waits for the page's load event.
document.write('<script src="/js/objectsloader-min.js"></script>');
// The page's outer container is 100% wide plus its padding: counted inside
// the width, the frame does not scroll sideways by those few pixels.
document.write('<style type="text/css">div.filter-container { box-sizing: border-box; }' +
    ' div.quillmux-index a { display: block; padding: 8px 12px; color: #FFFFFF; font-size: 14px; text-decoration: none; }' +
    ' div.quillmux-index a:hover { background: #2a3a4a; }</style>');

var karvex = (function () {
    "use strict";
    var views = [];          // {id, element, canvas, forced, pending}
    var clicks = {};         // button click numbers per widget
    var busy = false;
    var stopped = false;
    var socket = null;
    var socketFailures = 0;
    var pendingReply = null;
    var retryGroups = null;

    function widgetFor(id) { return window.WIDGET ? window.WIDGET[id] : undefined; }

    function collectViews() {
        var seen = {};
        var nodes = document.querySelectorAll(".oldstyle, canvas");
        for (var i = 0; i < nodes.length; i++) {
            var id = parseInt(nodes[i].id, 10);
            if (isNaN(id) || String(id) !== nodes[i].id || seen[id] || !widgetFor(id)) continue;
            seen[id] = true;
            views.push({ id: id, canvas: nodes[i].tagName === "CANVAS" ? nodes[i] : null, forced: true, pending: null,
                wave: { drawn: false } });
        }
    }

    function viewOf(id) {
        for (var i = 0; i < views.length; i++) if (views[i].id === id) return views[i];
        return null;
    }

    function canvasSize(view) {
        if (!view.canvas) return [0, 0];
        var width = Math.max(0, view.canvas.clientWidth | 0), height = Math.max(0, view.canvas.clientHeight | 0);
        if (view.canvas.width !== width) view.canvas.width = width;
        if (view.canvas.height !== height) view.canvas.height = height;
        return [width, height];
    }

    // Whether the operator can see a widget: not in a closed heading and,
    // for a canvas, within the frame. A hidden one is asked for again, whole,
    // once it shows.
    function shown(view) {
        var node = view.canvas || document.getElementById(String(view.id));
        if (!node || node.getClientRects().length === 0) return false;
        if (window.getComputedStyle(node).visibility === "hidden") return false;
        if (!view.canvas) return true;
        var box = node.getBoundingClientRect();
        return box.bottom > 0 && box.top < window.innerHeight && box.right > 0 && box.left < window.innerWidth;
    }

    function groups() {
        var text = "";
        for (var i = 0; i < views.length; i++) {
            var v = views[i];
            if (!shown(v) && v.pending === null) {
                v.forced = true;
                continue;
            }
            var size = canvasSize(v);
            text += Quillmux.group(v.id, 0, size[0], size[1], v.forced, v.pending);
            v.forced = false;
            v.pending = null;
        }
        return text;
    }

    // Values alone are asked for five times a second; with a canvas on
    // screen 25 times a second (fewer than the sample blocks the program
    // stores); a change the operator makes goes out at the next frame.
    var VALUE_POLL_MS = 200, CANVAS_POLL_MS = 40, lastRequest = -Infinity;
    function requestDue(now) {
        var since = now - lastRequest;
        if (retryGroups || since >= VALUE_POLL_MS) return true;
        for (var i = 0; i < views.length; i++)
            if (views[i].pending !== null || (since >= CANVAS_POLL_MS && views[i].canvas && shown(views[i]))) return true;
        return false;
    }

    // A change from the page's widget script: data.id and data.value, the
    // value as the control gives it (a fraction for a slider, 0 or 1 for a
    // switch, the option value of a choice, the text of a field).
    function receive(event, data) {
        var id = parseInt(data.id, 10);
        var view = viewOf(id), w = widgetFor(id);
        if (!view || !w) return;
        var T = window.WIDGETTYPE, value = data.value, set = Quillmux.setValues;
        if (typeof value === "string") {
            try { value = decodeURIComponent(value); } catch (e) { /* keep as typed */ }
        }
        switch (w.type) {
        case T.SLIDER: view.pending = set.sliderPosition(Number(value), 0); break;
        case T.BOOL_CHECK: case T.BOOL_SWITCH: view.pending = set.bool(Number(value) !== 0); break;
        case T.ENUM: case T.ENUMACTION2: view.pending = set.choice(parseInt(value, 10)); break;
        case T.STRING: case T.HEX: case T.DEC: view.pending = set.text(String(value)); break;
        case T.BUTTON: clicks[id] = (clicks[id] || 0) + 1; view.pending = set.button(clicks[id]); break;
        default: break;
        }
    }

    function call(name) {
        var f = window[name];
        if (typeof f === "function") f.apply(null, Array.prototype.slice.call(arguments, 1));
    }

    function apply(record) {
        var T = window.WIDGETTYPE, s = Quillmux.decodeRecord(record, T), view = viewOf(record.id);
        var enabled = s.enabled ? 1 : 0;
        switch (record.type) {
        case T.SLIDER:
            call("update_old_slider", record.id, enabled, s.text, s.steps > 0 ? s.position / s.steps : 0);
            break;
        case T.BOOL_CHECK: case T.BOOL_SWITCH: case T.BOOL_STATUS:
            call("update_old_checkbox", record.id, enabled, s.value ? 1 : 0);
            break;
        case T.BUTTON: call("update_old_button", record.id, enabled); break;
        case T.ENUM: case T.ENUMACTION2: call("update_old_enum", record.id, enabled, s.value, false, false); break;
        case T.STRING: case T.HEX: case T.DEC: {
            var field = document.getElementById((record.type === T.STRING ? "string_" : "slider_") + record.id);
            if (field && document.activeElement === field) break;
            if (record.type === T.STRING) call("update_old_string", record.id, enabled, s.text);
            else if (field) field.value = s.text;
            break;
        }
        default:
            if (view && view.canvas && s.columns && view.canvas.width > 0) {
                var ctx = view.canvas.getContext("2d");
                if (record.type === T.WAVE) {
                    for (var k in s) view.wave[k] = s[k];
                    Quillmux.drawWave(ctx, view.canvas.width, view.canvas.height, view.wave, view.canvas);
                } else if (record.type === T.MPX) {
                    Quillmux.drawMpx(ctx, view.canvas.width, view.canvas.height, s.columns);
                } else if (record.type === T.QUILLMUXRECEIVER) {
                    Quillmux.drawReceiver(ctx, view.canvas.width, view.canvas.height, s.columns);
                }
            }
        }
    }

    function handleWords(words) {
        var records = Quillmux.parseReply(words, function (m) { if (window.console) console.warn(m); });
        for (var i = 0; i < records.length; i++) apply(records[i]);
    }

    function expired() {
        stopped = true;
        alert("Your session has expired");
        location.reload();
    }

    // WebSocket at "/websocket": a text message per request, a binary reply
    // with a big-endian status word first; a non-zero status carries an
    // error text.
    function openSocket() {
        var scheme = location.protocol === "https:" ? "wss://" : "ws://";
        socket = new WebSocket(scheme + location.host + "/websocket");
        socket.binaryType = "arraybuffer";
        socket.onmessage = function (event) {
            var done = pendingReply;
            pendingReply = null;
            if (!done) return;
            var bytes = new Uint8Array(event.data), status = bytes[0] * 256 + bytes[1];
            if (status === 409) { done(null); expired(); return; }
            if (status !== 0) {
                if (window.console) console.warn("Error " + status + ": " + String.fromCharCode.apply(null, bytes.subarray(2)));
                done(null);
                return;
            }
            var words = new Uint16Array((bytes.length - 2) >> 1);
            for (var i = 0; i < words.length; i++) words[i] = bytes[2 + 2 * i] | (bytes[3 + 2 * i] << 8);
            socketFailures = 0;
            done(words);
        };
        socket.onerror = socket.onclose = function () {
            socket = null;
            socketFailures++;
            if (pendingReply) { var done = pendingReply; pendingReply = null; done(null); }
        };
    }

    function sendSocket(text, done) {
        pendingReply = done;
        socket.send("/update" + window.GUI_INDEX + "/" + text);
    }

    function sendHttp(text, done) {
        var request = new XMLHttpRequest();
        request.open("POST", "/update" + window.GUI_INDEX + "/" + text);
        request.responseType = "arraybuffer";
        request.timeout = 6000;
        request.onload = function () {
            if (request.status === 409) { done(null); expired(); return; }
            if (request.status !== 200) { done(null); return; }
            var bytes = new Uint8Array(request.response), words = new Uint16Array(bytes.length >> 1);
            for (var i = 0; i < words.length; i++) words[i] = bytes[2 * i] | (bytes[2 * i + 1] << 8);
            done(words);
        };
        request.onerror = request.ontimeout = function () { done(null); };
        request.send("");
    }

    // Once the menu page beside this page has loaded (each click loads a
    // new one): a group without settings of its own shows its subgroups.
    // (The frameset fits the menu's width to it.)
    function indexMenu() {
        var menu;
        try {
            menu = parent.frames.left && parent.frames.left.document;
            if (!parent.document.getElementById("LeftSet")) return;
        } catch (e) {
            return; // not in the frameset
        }
        if (!menu || menu.readyState !== "complete" || menu.quillmuxIndexed) return;
        menu.quillmuxIndexed = true;
        showGroupIndex(menu);
    }

    // A group without settings of its own (the top one, "Main") shows its
    // subgroups as links in place of an empty page.
    function showGroupIndex(menu) {
        if (document.querySelector("div.box") || document.getElementById("quillmux-index")) return;
        var match = /\/right\/(\d+)/.exec(location.pathname);
        if (!match) return;
        var links = menu.querySelectorAll("a"), own = -1;
        var depth = function (a) { return /^\u00a0*/.exec(a.textContent)[0].length; };
        for (var i = 0; i < links.length; i++)
            if (new RegExp("/left/" + match[1] + "\\?").test(links[i].getAttribute("href"))) own = i;
        if (own < 0) return;
        var list = document.createElement("div");
        list.id = "quillmux-index";
        list.className = "quillmux-index";
        for (var k = own + 1; k < links.length && depth(links[k]) > depth(links[own]); k++) {
            if (depth(links[k]) !== depth(links[own + 1])) continue;
            var entry = document.createElement("a");
            entry.href = "#";
            entry.textContent = links[k].textContent.replace(/^[\u00a0\s]+|[\u00a0\s]+$/g, "");
            entry.onclick = (function (target) {
                return function (event) { event.preventDefault(); target.click(); };
            })(links[k]);
            list.appendChild(entry);
        }
        if (list.childNodes.length === 0) return;
        var holder = document.querySelector("div.filter-content") || document.body;
        holder.appendChild(list);
    }

    function tick(now) {
        window.requestAnimationFrame(tick);
        indexMenu();
        if (busy || stopped || views.length === 0 || document.hidden || !requestDue(now)) return;
        var useSocket = typeof WebSocket !== "undefined" && socketFailures < 10;
        if (useSocket && socket === null) openSocket();
        if (useSocket && socket.readyState !== 1) return;
        var text = retryGroups || groups();
        retryGroups = null;
        lastRequest = now;
        busy = true;
        var done = function (words) {
            busy = false;
            if (words) handleWords(words);
            else if (!stopped) retryGroups = text;
        };
        if (useSocket) sendSocket(text, done); else sendHttp(text, done);
    }

    function start() {
        if (!window.WIDGET || !window.Quillmux) return;
        collectViews();
        window.requestAnimationFrame(tick);
    }

    window.addEventListener("load", start);
    return { receive: receive, views: views };
})();

// The widget script forwards every change here.
function on_receive(event, data) {
    karvex.receive(event, data);
}
