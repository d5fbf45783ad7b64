#pragma once
// The access rules of the web interface: everything that decides who reaches
// the program through the web and what a client may change there. The web
// server and the parameter exchange only ask these rules and report their
// answers. Rules in the order a request meets them:
//
// 1. Admission (admission.h, client_whitelist.h). A client is admitted by
//    the white list as its setting stands now; 127.0.0.1 always is, and a
//    malformed item admits nobody. The setting is read again at every
//    accepted connection, when a head is complete, before each piece of a
//    reply (a client taken off the list loses the rest at once) and at each
//    frame and idle slice of a WebSocket (it is then closed). A refused
//    client gets the 403 page that names its address.
//
// 2. The head (head_rules.h). A head is judged only when complete: one that
//    fills the buffer is refused whole (414 when its request line does not
//    end, 431 when a header line does not), one its client ended early gets
//    400. Then, in this order: a method other than GET and POST is closed
//    without a reply; a request line that does not end with a version of
//    the form HTTP/<digit>.<digit> gets 400, another major version than 1
//    gets 505; a second Host line gets 400, and so does an HTTP/1.1 request
//    without a Host; a Host that names no name of this machine (an IP
//    address, "localhost", the host name, the host name with ".local", a
//    bracketed IPv6 address of its own) gets 403 listing the accepted names,
//    against DNS rebinding.
//
// 3. Other sites (cross_site.h). A request whose Origin names another site
//    (or "null") is refused with 403, as is one a browser marks
//    "Sec-Fetch-Site: cross-site" or with an unknown value, except a
//    top-level GET navigation (a followed link); "same-site" passes only
//    when its Origin, else its Referer, names this server's own address and
//    port. A POST with neither Origin nor fetch metadata is refused when its
//    Referer names another site.
//
// 4. Shares among addresses. Page sessions (session_shares.h): with all 13
//    live, an address holding none, or two fewer than the address holding
//    most, takes that address's quietest session. Request workers and
//    WebSocket slots (worker_shares.h): each address is sure of one worker
//    for a request and one for a WebSocket, and may start more only while
//    room stays for three more addresses, so whatever up to three others
//    hold, an address holding none is served a request and a WebSocket at
//    once; two workers are never taken by WebSockets. A request beyond its
//    address's share waits for a worker (503 after 10 s), a WebSocket beyond
//    it gets 503. A reply its client takes far too slowly (under 2 KB/s over
//    10 s of waiting on it, reader_pace.h) is cut, freeing its worker.
//
// 5. Sets (set_rules.h). A set comes by POST or WebSocket only (a GET that
//    carries one gets 403); a text with control characters is refused; the
//    white list is refused when longer than it holds or when it would shut
//    out the client that sends it; the web interface is never switched off
//    from the web, nor its port set to one the server cannot listen on. A
//    refused set is reported to the log, the page's error list and, in the
//    JSON protocol, the reply.
//
// 6. Access changes (access_change_log.h). A change through the web of the
//    white list, the web interface switch, the web port, the stream key or
//    stream protection is logged with the client's address; the key's value
//    never.
#include "web/access/access_change_log.h"
#include "web/access/admission.h"
#include "web/access/client_whitelist.h"
#include "web/access/cross_site.h"
#include "web/access/head_rules.h"
#include "web/access/reader_pace.h"
#include "web/access/session_shares.h"
#include "web/access/set_rules.h"
#include "web/access/worker_shares.h"
