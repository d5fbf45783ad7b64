#pragma once
// Requests a browser sends for a page of another site: such a page may make
// a visitor's browser send anything to this server, so a request that its
// headers show came from another site is refused. Clients that send none of
// these headers (curl, scripts) are not affected.
#include <string_view>

namespace web::access {

// Whether a browser's Origin header names the same host and port as the Host
// header. Empty Origin (not a browser, or a same-origin navigation) passes;
// "null" and anything unparsable do not.
bool originAllowed(std::string_view origin, std::string_view host);

// Whether a browser's fetch metadata shows a request of this server's own
// pages. "Sec-Fetch-Site" absent (not a browser, or an old one),
// "same-origin" or "none" (typed or bookmarked) passes; so does a top-level
// GET navigation from anywhere (a followed link: the linking page cannot
// read the page it opens). "same-site" passes only when its Origin, else its
// Referer, names the Host (same site covers the other ports of this host);
// "cross-site" and unknown values are refused: a foreign page can neither
// load a reply as a script, image or style nor fetch it.
bool fetchSiteAllowed(std::string_view request);

// Whether a POST that carries neither Origin nor Sec-Fetch-Site comes from
// a page of this server's own address and port by its Referer (some
// browsers send no Origin on a cross-site POST): a Referer naming another
// site is refused as a foreign Origin is; no Referer, or one that is no
// absolute URL, passes. A GET is not judged by its Referer: it sets
// nothing, and an old browser's followed link carries the linking page's.
bool refererAllowed(std::string_view request);

// The checks of a request from a browser page: originAllowed() of its
// Origin and Host, fetchSiteAllowed() and refererAllowed().
bool requestFromOwnSite(std::string_view request);

} // namespace web::access
