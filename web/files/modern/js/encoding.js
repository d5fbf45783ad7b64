// Text encoding for the interface: every browser it supports has
// TextEncoder and TextDecoder; this keeps the page working where a
// Windows-1252 decoder is missing by decoding those bytes as Latin-1.
(function (root) {
    "use strict";
    if (typeof root.TextDecoder === "function") {
        try {
            new root.TextDecoder("windows-1252");
            return;
        } catch (e) { /* fall through */ }
    }
    const Native = root.TextDecoder;
    root.TextDecoder = function (label) {
        if (Native && label !== "windows-1252") return new Native(label);
        return { decode: (bytes) => String.fromCharCode.apply(null, Array.from(bytes || [])) };
    };
})(typeof window !== "undefined" ? window : globalThis);
