// The application of the modern interface: it reads the page layout, builds
// the navigation and the pages from the widgets that "objects.js" defines,
// and keeps them current through the update loop of the connection module.
// Plain script; loaded after "objects.js" (WIDGET, WIDGETTYPE, GUI_INDEX).
(function () {
    "use strict";
    const Q = window.Quillmux;
    const T = window.WIDGETTYPE;
    const base = Q.basePath(location.pathname);
    const canvasTypes = new Set([T.WAVE, T.MPX, T.QUILLMUXRECEIVER, T.RF, T.PEQ, T.MBBANDS, T.SPECTRUM]);
    // The protocol knows two views of a parameter on one page, 0 and 1 (the
    // server keeps a slot for each): the page body's copy of a widget is
    // view 0, the top strip's copy and the navigation bar's icons view 1.
    const NOTIFICATION_VIEW = 1;
    const METER_VIEW = 1;
    // Without a canvas on screen only values are asked for, five times a
    // second; with one, 25 pictures a second, fewer than the sample blocks
    // the program stores (one per sound-card period) and smooth to the eye.
    // A change the operator makes goes out at the next display frame.
    const VALUE_POLL_MS = 200;
    const CANVAS_POLL_MS = 40;

    // ---- Small DOM helpers -------------------------------------------------

    function el(tag, attributes, ...children) {
        const node = document.createElement(tag);
        for (const [key, value] of Object.entries(attributes || {})) {
            if (key === "class") node.className = value;
            else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
            else node.setAttribute(key, value);
        }
        for (const child of children) {
            if (child !== null && child !== undefined)
                node.append(child instanceof Node ? child : document.createTextNode(String(child)));
        }
        return node;
    }

    function widget(id) { return window.WIDGET[id]; }

    function label(id, line = 0) {
        const w = widget(id);
        return (w && w.text && w.text.label && w.text.label[line]) || "";
    }

    function valueText(id, line = 0) {
        const w = widget(id);
        return (w && w.text && w.text.value && w.text.value[line]) || "";
    }

    const icons = {
        "fas fa-satellite-dish": '<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true"><path fill="currentColor" d="M4 11a9 9 0 0 1 9 9h-2a7 7 0 0 0-7-7zm0-4a13 13 0 0 1 13 13h-2A11 11 0 0 0 4 9zm1 8a4 4 0 0 1 4 4H5z"/></svg>',
        warning: '<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true"><path fill="currentColor" d="M12 2 1 21h22zm-1 7h2v6h-2zm0 8h2v2h-2z"/></svg>',
    };

    // ---- Views ---------------------------------------------------------------

    // One shown widget: its parameter, view index, element and pending set.
    // The update loop asks every mounted view for its group and hands it the
    // records that come back.
    class View {
        constructor(id, viewIndex) {
            this.id = id;
            this.viewIndex = viewIndex;
            this.forced = true;
            this.pendingSet = null;
            this.element = null;
            this.canvas = null;
        }

        size() {
            if (!this.canvas) return [0, 0];
            const ratio = window.devicePixelRatio || 1;
            const width = Math.max(0, Math.round(this.canvas.clientWidth * ratio));
            const height = Math.max(0, Math.round(this.canvas.clientHeight * ratio));
            if (this.canvas.width !== width) this.canvas.width = width;
            if (this.canvas.height !== height) this.canvas.height = height;
            return [width, height];
        }

        group() {
            const [width, height] = this.size();
            const values = this.pendingSet;
            this.pendingSet = null;
            const text = Q.group(this.id, this.viewIndex, width, height, this.forced, values);
            this.forced = false;
            return text;
        }

        set(values) { this.pendingSet = values; }
        apply() {}

        // Whether the operator can see this view: its row is laid out (not
        // in a collapsed section) and, for a canvas, on screen. The view's
        // own hidden state does not count: the server's record is what
        // shows it again.
        shown() {
            if (!this.element) return true;
            const container = this.element.parentElement;
            if (!container || container.getClientRects().length === 0) return false;
            if (!this.canvas || this.element.classList.contains("qm-hidden")) return true;
            const box = this.element.getBoundingClientRect();
            return box.bottom > 0 && box.top < window.innerHeight && box.right > 0 && box.left < window.innerWidth;
        }
    }

    function applyCommon(view, state) {
        if (!view.element) return;
        view.element.classList.toggle("qm-hidden", !state.visible);
        view.element.classList.toggle("qm-disabled", !state.enabled);
        // A parameter that is not enabled (its feature is off) is shown
        // greyed but can still be set up; only one that is not editable for
        // this session takes no input.
        for (const control of view.element.querySelectorAll("input,select,button,textarea")) {
            if (!control.classList.contains("qm-keep-enabled"))
                control.disabled = !state.editable;
        }
    }

    function row(view, labelText, ...controls) {
        view.element = el("div", { class: "qm-row", "data-widget": view.id },
            el("label", { class: "qm-label" }, labelText), el("div", { class: "qm-control" }, ...controls));
        return view.element;
    }

    // A number box: the operator's text goes to the program only when it is
    // a number; anything else is refused on the spot and the program's value
    // put back. The program's answer to a number it does not take (out of
    // range) is its old value: that, too, is shown as refused.
    class NumberEntry {
        constructor(input, kind, send) {
            this.input = input;
            this.kind = kind;
            this.programText = input.value;
            this.awaiting = null;
            this.note = el("span", { class: "qm-refusal qm-hidden", role: "alert" });
            input.addEventListener("input", () => this.clearRefusal());
            input.addEventListener("change", () => {
                const typed = this.input.value;
                const number = Q.typedNumber(typed, kind);
                if (number === null) {
                    this.refuse(Q.notANumberText(typed, kind));
                    return;
                }
                this.clearRefusal();
                this.awaiting = { number, before: this.programText };
                send(number);
            });
        }

        refuse(reason) {
            this.input.value = this.programText;
            this.input.classList.add("qm-refused");
            this.note.textContent = `Refused: ${reason}; the value stays ${this.programText}`;
            this.note.classList.remove("qm-hidden");
        }

        clearRefusal() {
            this.input.classList.remove("qm-refused");
            this.note.classList.add("qm-hidden");
        }

        // The program's current text; `echo` when it answers a value sent.
        show(text, echo) {
            this.programText = text;
            const awaited = echo ? this.awaiting : null;
            if (echo) this.awaiting = null;
            if (awaited) {
                if (text === awaited.before && !sameNumber(awaited.number, text, this.kind))
                    this.refuse(`the program did not take ${awaited.number}`);
                else
                    this.input.value = text;
            } else if (document.activeElement !== this.input) {
                this.input.value = text;
            }
        }
    }

    // Whether a typed number and the program's text name the same value, to
    // the precision the program shows.
    function sameNumber(typed, shown, kind) {
        if (kind === "hex") return parseInt(typed, 16) === parseInt(shown, 16);
        const a = Number(typed), b = Number(String(shown).replace(",", "."));
        if (!Number.isFinite(a) || !Number.isFinite(b)) return false;
        const decimals = (/\.(\d+)/.exec(String(shown)) || ["", ""])[1].length;
        return Math.abs(a - b) <= 0.5 * Math.pow(10, -decimals) * (1 + 1e-9) + 1e-12 * Math.abs(b);
    }

    class SliderView extends View {
        build() {
            const w = widget(this.id);
            this.range = el("input", { type: "range", min: "0", max: String(Math.max(1, Math.round(w.steps || 1))), step: "1" });
            this.range.value = String(Math.round((w.value || 0) * (w.steps || 1)));
            this.valueLabel = el("span", { class: "qm-value" }, valueText(this.id));
            this.number = el("input", { type: "text", class: "qm-number", inputmode: "decimal", size: "8" });
            this.number.value = (w.text && w.text.value_number) || "";
            this.steps = w.steps || 1;
            this.range.addEventListener("input", () => {
                this.dragging = true;
                this.set(Q.setValues.sliderPosition(Number(this.range.value) / this.steps, 0));
            });
            this.range.addEventListener("change", () => { this.dragging = false; });
            this.entry = new NumberEntry(this.number, "float", (text) => this.set(Q.setValues.sliderText(text)));
            const node = row(this, label(this.id), this.range, this.number, this.entry.note);
            node.querySelector(".qm-label").append(this.valueLabel);
            return node;
        }
        apply(state) {
            applyCommon(this, state);
            if (state.steps > 0 && state.steps !== this.steps) {
                this.steps = state.steps;
                this.range.max = String(state.steps);
            }
            if (!this.dragging || this.pendingSet === null) this.range.value = String(state.position);
            this.valueLabel.textContent = state.text;
            this.entry.show(state.numberText, this.pendingSet === null);
            // A float slider without a number-only text (the tilt) takes no typed value.
            this.number.hidden = state.numberText === "" && document.activeElement !== this.number;
        }
    }

    class BoolView extends View {
        build() {
            const w = widget(this.id);
            if (w.type === T.BOOL_STATUS) {
                this.lamp = el("span", { class: "qm-lamp", role: "status" });
                this.lamp.classList.toggle("on", !!w.value);
                return row(this, label(this.id), this.lamp);
            }
            this.box = el("input", { type: "checkbox", class: w.type === T.BOOL_SWITCH ? "qm-switch" : "qm-check" });
            this.box.checked = !!w.value;
            this.box.addEventListener("change", () => this.set(Q.setValues.bool(this.box.checked)));
            const control = w.type === T.BOOL_SWITCH ? el("label", { class: "qm-switch-frame" }, this.box, el("span", { class: "qm-slider" })) : this.box;
            return row(this, label(this.id), control);
        }
        apply(state) {
            applyCommon(this, state);
            if (this.lamp) this.lamp.classList.toggle("on", state.value);
            else if (this.pendingSet === null) this.box.checked = state.value;
        }
    }

    class ChoiceView extends View {
        build() {
            const w = widget(this.id);
            this.select = el("select", {});
            for (const option of w.options || []) {
                const item = el("option", { value: String(option.v) }, option.t);
                if (option.l > 0) item.classList.add("qm-option-group");
                this.select.append(item);
            }
            this.select.value = String(w.value);
            this.select.addEventListener("change", () => this.set(Q.setValues.choice(Number(this.select.value))));
            return row(this, label(this.id), this.select);
        }
        apply(state) {
            applyCommon(this, state);
            if (this.pendingSet === null && document.activeElement !== this.select) {
                if (![...this.select.options].some((o) => o.value === String(state.value)))
                    this.select.append(el("option", { value: String(state.value) }, `${state.value} (not detected)`));
                this.select.value = String(state.value);
            }
        }
    }

    class TextView extends View {
        build() {
            const w = widget(this.id);
            const password = !!w.is_password;
            this.input = el("input", { type: password ? "password" : "text", autocomplete: password ? "new-password" : "off" });
            if (w.max_len > 0) this.input.maxLength = w.max_len;
            this.password = password;
            if (!password) this.input.value = w.value === undefined ? "" : String(w.value);
            else this.input.placeholder = "";
            // A text is sent when the operator confirms it: Enter or leaving
            // the field; a number field sends numbers only.
            if (w.type === T.DEC || w.type === T.HEX) {
                this.entry = new NumberEntry(this.input, w.type === T.HEX ? "hex" : "dec", (text) => this.set(Q.setValues.text(text)));
                return row(this, label(this.id), this.input, this.entry.note);
            }
            this.input.addEventListener("change", () => {
                this.set(Q.setValues.text(this.input.value));
                if (this.password) this.input.value = "";
            });
            return row(this, label(this.id), this.input);
        }
        apply(state) {
            applyCommon(this, state);
            if (this.password) {
                // The server only says whether a secret is set ("*"), never its value.
                this.input.placeholder = state.text === "" ? "(not set)" : "(set)";
                return;
            }
            if (this.entry) this.entry.show(state.text, this.pendingSet === null);
            else if (document.activeElement !== this.input && this.pendingSet === null) this.input.value = state.text;
        }
    }

    class ButtonView extends View {
        build() {
            this.clicks = 0;
            this.button = el("button", { type: "button", class: "qm-button" }, label(this.id) || valueText(this.id) || "Apply");
            this.button.addEventListener("click", () => this.set(Q.setValues.button(++this.clicks)));
            this.element = el("div", { class: "qm-row qm-button-row", "data-widget": this.id }, this.button);
            return this.element;
        }
        apply(state) {
            applyCommon(this, state);
            this.button.disabled = !state.enabled;
        }
    }

    class HeaderView extends View {
        build() {
            this.element = el("h4", { class: "qm-heading", "data-widget": this.id }, label(this.id));
            return this.element;
        }
        apply(state) { this.element.classList.toggle("qm-hidden", !state.visible); }
    }

    class CanvasView extends View {
        build(height) {
            this.canvas = el("canvas", { class: "qm-canvas", height: String(height || 160) });
            this.canvas.style.height = `${height || 160}px`;
            this.wave = { drawn: false };
            const w = widget(this.id);
            if (w.type === T.WAVE) {
                this.zoomSteps = 0;
                this.canvas.title = "Mouse wheel: zoom";
                this.canvas.addEventListener("wheel", (event) => {
                    event.preventDefault();
                    this.zoomSteps += event.deltaY < 0 ? 1 : -1;
                    this.set(Q.setValues.zoom(this.zoomSteps));
                }, { passive: false });
            }
            const caption = label(this.id);
            this.element = el("div", { class: "qm-canvas-row", "data-widget": this.id },
                caption ? el("div", { class: "qm-canvas-caption" }, caption) : null, this.canvas);
            return this.element;
        }
        apply(state) {
            this.lastState = state;
            this.element.classList.toggle("qm-hidden", !state.visible);
            if (!state.columns || this.canvas.width === 0 || this.canvas.height === 0) return;
            const ctx = this.canvas.getContext("2d");
            const type = widget(this.id).type;
            if (type === T.WAVE) {
                Object.assign(this.wave, state);
                Q.drawWave(ctx, this.canvas.width, this.canvas.height, this.wave, this.canvas);
            } else if (type === T.MPX) {
                Q.drawMpx(ctx, this.canvas.width, this.canvas.height, state.columns);
            } else if (type === T.QUILLMUXRECEIVER) {
                Q.drawReceiver(ctx, this.canvas.width, this.canvas.height, state.columns);
            }
            this.canvas.dataset.drawn = String(Number(this.canvas.dataset.drawn || 0) + 1);
        }
    }

    // The error list: every message with its count and a dismiss button,
    // and "Dismiss all"; in the navigation bar an icon with the count.
    class ErrorListView extends View {
        constructor(id, viewIndex, asIcon) {
            super(id, viewIndex);
            this.asIcon = asIcon;
            this.errors = [];
        }
        build() {
            if (this.asIcon) {
                this.count = el("span", { class: "qm-badge" }, "0");
                this.list = el("div", { class: "qm-error-popup qm-hidden" });
                this.button = el("button", { type: "button", class: "qm-icon-button qm-keep-enabled", title: "Messages" });
                this.button.innerHTML = icons.warning;
                this.button.append(this.count);
                this.button.addEventListener("click", () => this.list.classList.toggle("qm-hidden"));
                this.element = el("div", { class: "qm-notification qm-errors", "data-widget": this.id }, this.button, this.list);
            } else {
                this.list = el("div", { class: "qm-error-list" });
                this.element = el("div", { class: "qm-row-wide", "data-widget": this.id }, this.list);
            }
            return this.element;
        }
        apply(state) {
            if (!state.errors) return;
            this.errors = state.errors;
            if (this.count) {
                this.count.textContent = String(state.errors.length);
                this.element.classList.toggle("has-errors", state.errors.length > 0);
            }
            this.list.replaceChildren();
            for (const error of state.errors) {
                const dismiss = el("button", { type: "button", class: "qm-dismiss qm-keep-enabled", title: "Dismiss" }, "\u00d7");
                dismiss.addEventListener("click", () => this.set(Q.setValues.dismiss([error.slot])));
                this.list.append(el("div", { class: "qm-error", "data-slot": error.slot },
                    el("span", { class: "qm-error-text" }, error.text),
                    error.count > 1 ? el("span", { class: "qm-error-count" }, `\u00d7${error.count}`) : null, dismiss));
            }
            if (state.errors.length > 1) {
                const all = el("button", { type: "button", class: "qm-dismiss-all qm-keep-enabled" }, "Dismiss all");
                all.addEventListener("click", () => this.set(Q.setValues.dismiss([-1])));
                this.list.append(all);
            }
            if (state.errors.length === 0) this.list.append(el("div", { class: "qm-no-errors" }, "No messages"));
        }
    }

    class IconStatusView extends View {
        constructor(id, viewIndex, iconClass) {
            super(id, viewIndex);
            this.iconClass = iconClass;
        }
        build() {
            this.element = el("span", { class: "qm-notification qm-status-icon", "data-widget": this.id, title: label(this.id) });
            this.element.innerHTML = icons[this.iconClass] || icons.warning;
            return this.element;
        }
        apply(state) {
            this.element.classList.toggle("on", !!state.value);
            this.element.title = `${label(this.id)}: ${state.value ? "yes" : "no"}`;
        }
    }

    function makeView(id, viewIndex, options = {}) {
        const w = widget(id);
        if (!w) return null;
        let view;
        switch (w.type) {
        case T.SLIDER: view = new SliderView(id, viewIndex); break;
        case T.BOOL_CHECK: case T.BOOL_SWITCH: case T.BOOL_STATUS:
            view = options.icon ? new IconStatusView(id, viewIndex, options.icon) : new BoolView(id, viewIndex); break;
        case T.ENUM: case T.ENUMACTION2: view = new ChoiceView(id, viewIndex); break;
        case T.STRING: case T.HEX: case T.DEC: view = new TextView(id, viewIndex); break;
        case T.BUTTON: view = new ButtonView(id, viewIndex); break;
        case T.HEADER: view = new HeaderView(id, viewIndex); break;
        case T.KARVEXKOEKERROR: view = new ErrorListView(id, viewIndex, options.notification); break;
        case T.WAVE: case T.MPX: case T.QUILLMUXRECEIVER: view = new CanvasView(id, viewIndex); break;
        default: return null;
        }
        return view;
    }

    // ---- The page ----------------------------------------------------------------

    const app = {
        layout: null,
        views: [],
        notificationViews: [],
        advanced: localStorage.getItem("quillmux.advanced") === "1",
        connection: null,
        leftGroups: [],
        lastRequest: -Infinity,
    };

    function mount(view, parent, options) {
        if (!view) return;
        const node = canvasTypes.has(widget(view.id).type) ? view.build(options && options.height) : view.build();
        parent.append(node);
        app.views.push(view);
    }

    function renderItems(items, parent, viewIndex) {
        for (const item of items) {
            if (item.advanced && !app.advanced) continue;
            if (item.widget !== undefined) {
                mount(makeView(item.widget, viewIndex), parent);
            } else if (item.group !== undefined) {
                const box = el("div", { class: `qm-group qm-group-${item.group}` });
                parent.append(box);
                renderItems(item.widgets || [], box, viewIndex);
            } else if (item.togglePage !== undefined) {
                const body = el("div", { class: "qm-toggle-body qm-hidden" });
                const toggle = el("button", { type: "button", class: "qm-toggle qm-keep-enabled" },
                    label(item.togglePage) || "More");
                toggle.addEventListener("click", () => body.classList.toggle("qm-hidden"));
                parent.append(toggle, body);
                renderSections(item.togglePageContents || [], body, viewIndex);
            }
        }
    }

    function renderSections(sections, parent, viewIndex) {
        for (const section of sections) {
            const box = el("section", { class: "qm-section" });
            if (section.section >= 0 && label(section.section))
                box.append(el("h2", { class: "qm-section-title" }, label(section.section)));
            for (const menu of section.sectionContents || []) {
                const card = el("div", { class: "qm-card" });
                if (label(menu.menu)) card.append(el("h3", { class: "qm-card-title" }, label(menu.menu)));
                renderItems(menu.menuWidgets || [], card, viewIndex);
                box.append(card);
            }
            parent.append(box);
        }
    }

    function pagePath(page) { return base + page.url.replace(/^\//, ""); }

    function currentPage() {
        const path = location.pathname.startsWith(base) ? "/" + location.pathname.slice(base.length) : location.pathname;
        return app.layout.pages.find((p) => p.url === path.replace(/\/$/, "")) || app.layout.pages[0];
    }

    function showPage() {
        const page = currentPage();
        const outlet = document.getElementById("qm-outlet");
        // A change made just before leaving the page still goes out with
        // the next request.
        for (const view of app.views) {
            if (!app.notificationViews.includes(view) && view.pendingSet !== null) app.leftGroups.push(view.group());
        }
        app.views = app.views.filter((v) => app.notificationViews.includes(v));
        outlet.replaceChildren();
        for (const link of document.querySelectorAll(".qm-nav-link"))
            link.classList.toggle("active", link.dataset.url === page.url);
        if (page.meterBar) {
            const bar = el("div", { class: "qm-meter-bar" });
            for (const entry of page.meterBar.meterBarWidgets || []) {
                const cell = el("a", { class: "qm-meter", href: pagePath({ url: entry.url }) },
                    el("div", { class: "qm-meter-title" }, label(entry.menu)));
                cell.addEventListener("click", (event) => { event.preventDefault(); navigate(entry.url); });
                for (const item of entry.menuWidgets || []) mount(makeView(item.widget, METER_VIEW), cell, { height: 120 });
                bar.append(cell);
            }
            outlet.append(bar);
        }
        const title = label(page.page);
        outlet.append(el("h1", { class: "qm-page-title" }, title));
        document.title = `${label(app.layout.top) || "Quillmux"} \u2013 ${title}`;
        renderSections(page.pageContents || [], outlet, 0);
    }

    function navigate(url) {
        const target = pagePath({ url });
        if (location.pathname !== target) history.pushState({}, "", target);
        showPage();
        document.getElementById("qm-nav").classList.remove("open");
    }

    function buildNavigation() {
        const nav = document.getElementById("qm-nav-links");
        for (const page of app.layout.pages) {
            const link = el("a", { class: "qm-nav-link", href: pagePath(page), "data-url": page.url }, label(page.page));
            link.addEventListener("click", (event) => { event.preventDefault(); navigate(page.url); });
            nav.append(link);
        }
        nav.append(el("a", { class: "qm-nav-link", href: "/files/AboutQuillmuxDecoder.html", target: "_blank", rel: "noopener" }, "About"));
        const advanced = el("label", { class: "qm-advanced" }, el("input", { type: "checkbox", class: "qm-keep-enabled" }), " Advanced");
        const box = advanced.querySelector("input");
        box.checked = app.advanced;
        box.addEventListener("change", () => {
            app.advanced = box.checked;
            localStorage.setItem("quillmux.advanced", app.advanced ? "1" : "0");
            showPage();
        });
        nav.append(advanced);
        document.getElementById("qm-nav-toggle").addEventListener("click", () => document.getElementById("qm-nav").classList.toggle("open"));
        const notifications = document.getElementById("qm-notifications");
        for (const entry of app.layout.notificationWidgets || []) {
            const options = { notification: true };
            for (const o of entry.widgetOptions || []) if (o.renderAsIcon) options.icon = o.renderAsIcon;
            const view = makeView(entry.widget, NOTIFICATION_VIEW, options);
            if (!view) continue;
            notifications.append(view.build());
            app.views.push(view);
            app.notificationViews.push(view);
        }
        const top = label(app.layout.top);
        if (top) document.getElementById("qm-brand-text").textContent = top;
        window.addEventListener("popstate", showPage);
        // A tab that comes back to the front redraws everything it shows.
        document.addEventListener("visibilitychange", () => {
            if (!document.hidden) for (const view of app.views) view.forced = true;
        });
    }

    // ---- Connection state and the update loop --------------------------------------

    function showStatus(status) {
        const overlay = document.getElementById("qm-overlay");
        const text = document.getElementById("qm-overlay-text");
        const renew = document.getElementById("qm-renew");
        const spinner = document.getElementById("qm-spinner");
        if (status.state === "fine") {
            overlay.classList.add("qm-hidden");
            return;
        }
        overlay.classList.remove("qm-hidden");
        renew.classList.toggle("qm-hidden", status.state !== "expired");
        spinner.classList.toggle("qm-hidden", status.state !== "lost");
        if (status.state === "lost")
            text.textContent = status.retryIn !== undefined ? `Attempting to reconnect in ${status.retryIn}...` : "Attempting to reconnect...";
        else if (status.state === "expired")
            text.textContent = status.text || "Session expired";
        else
            text.textContent = `Error ${status.code}: ${status.text || ""}`;
    }

    function dispatch(words) {
        const records = Q.parseReply(words, (message) => console.warn(message));
        for (const record of records) {
            const state = Q.decodeRecord(record, T);
            for (const view of app.views) {
                if (view.id === record.id && view.viewIndex === record.view) view.apply(state);
            }
        }
    }

    // Once per animation frame at most: one request with a group for every
    // view the operator can see, unless one is still outstanding. A view
    // that was out of sight is forced when it comes back, so that it is
    // drawn whole; a hidden tab asks for nothing. A request without a reply
    // is sent again as it was (sets included; a repeated button click
    // number presses nothing twice).
    function requestDue(now) {
        const since = now - app.lastRequest;
        if (app.retryGroups || app.leftGroups.length > 0 || since >= VALUE_POLL_MS) return true;
        return app.views.some((v) => v.pendingSet !== null || (since >= CANVAS_POLL_MS && v.canvas && v.shown()));
    }

    function requestGroups() {
        let groups = app.leftGroups.splice(0).join("");
        for (const view of app.views) {
            if (view.shown()) {
                groups += view.group();
            } else {
                view.forced = true;
                if (view.pendingSet !== null) groups += view.group();
            }
        }
        return groups;
    }

    function frame(now) {
        requestAnimationFrame(frame);
        const connection = app.connection;
        if (!connection || document.hidden || !requestDue(now) || !connection.canSend()) return;
        const groups = app.retryGroups || requestGroups();
        app.retryGroups = null;
        app.lastRequest = now;
        connection.send(groups).then((words) => {
            if (words) dispatch(words);
            else if (!connection.stopped) app.retryGroups = groups;
        });
    }

    async function start() {
        let reply;
        try {
            const controller = new AbortController();
            const timer = setTimeout(() => controller.abort(), 12000);
            reply = await fetch("/layout.json", { signal: controller.signal, cache: "no-store" });
            clearTimeout(timer);
        } catch (e) {
            reply = null;
        }
        if (!reply || reply.status !== 200) {
            alert("Failed to retrieve interface description. Cannot load interface.");
            return;
        }
        app.layout = await reply.json();
        buildNavigation();
        showPage();
        document.getElementById("qm-renew").addEventListener("click", () => location.reload());
        app.connection = new Q.Connection({
            base, session: window.GUI_INDEX, webSocket: window.WEBSOCKETS_SUPPORTED !== false, onStatus: showStatus,
        });
        window.QuillmuxApp = app;
        requestAnimationFrame(frame);
    }

    start();
})();
