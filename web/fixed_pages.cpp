/*
 * Produces the pages whose text is fixed apart from a few inserted values: the two refusals, the
 * frameset that opens the classic interface, and the page its right frame starts with.
 * writeFramesetPage takes a session, sends the header and then the frameset, whose left and right
 * frame addresses carry the session's id so that their requests can name it. The refusal texts are
 * built as whole replies, status line included, while the other pages are written straight to the
 * ReplyWriter. No state is kept here; sessions live in the WebSessions object passed in.
 */
#include "web/fixed_pages.h"

#include <array>

#include <fmt/format.h>

#include "web/log_pages.h"

namespace web {

std::string refusalPageText(std::string_view clientAddress)
{
    std::string page = "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n";
    page += kNoCacheBlock;
    page += "\r\n";
    page += "<HTML><TITLE>Error</TITLE><BODY>";
    page +=
        "<H1>Access denied.</H1>Your IP address is not whitelisted. Please add your IP address using the following "
        "format(comma or space separated for multiple entries):<BR/><BR/><TT>127.0.0.1</TT> Only from "
        "localhost<BR/><TT>192.168.100.127</TT> A specific address<BR/><TT>172.22.16.0/24</TT> Subnet(anything that "
        "starts with 172.22.16.)<BR/> <TT>172.22.16/24</TT> Alternative notation<BR/> <TT>172.22.16.*</TT> "
        "Alternative notation<BR/><TT>127.0.0.1 192.168/16 203.0.113.11</TT> Example of a complete "
        "whitelist.<BR/><BR/>127.0.0.1 is always whitelisted, regardless of the settings here.<BR/><BR/>";
    page += "<b>Your IP address is: ";
    // The address is the only value inserted into this page, and it is escaped so that its
    // characters cannot act as markup.
    appendHtmlEscaped(page, clientAddress);
    page += "</b><BR/>";
    page += "</BODY></HTML>\r\n\r\n";
    return page;
}

void sendRefusalPage(ReplyWriter& reply, std::string_view clientAddress)
{
    reply.sendText(refusalPageText(clientAddress));
}

namespace {

// The menu column is as wide as the menu's longest entry: the 128 pixels the
// frameset starts with cut the longer group names ("Demodulated Output").
// Fitted each time the menu frame loads, on the first open as after every
// click (each click loads a new menu), and never made narrower.
constexpr std::string_view kMenuFitScript = R"(<script type="text/javascript">
function fitMenu(frame) {
  var menu = frame.contentDocument, set = document.getElementById("LeftSet");
  if (!menu || !set) return;
  var widest = 0, links = menu.querySelectorAll("a");
  for (var i = 0; i < links.length; i++) {
    var walker = menu.createTreeWalker(links[i], NodeFilter.SHOW_TEXT, null), node;
    while ((node = walker.nextNode())) {
      // An entry's name ends before the blanks that pad every entry.
      var end = node.data.replace(/[\u00a0\s]+$/, "").length;
      if (end === 0) continue;
      var range = menu.createRange();
      range.setStart(node, 0);
      range.setEnd(node, end);
      widest = Math.max(widest, range.getBoundingClientRect().right);
    }
  }
  var columns = set.cols.split(","), need = Math.ceil(widest) + 12;
  if (need > parseInt(columns[0], 10)) {
    columns[0] = String(need);
    set.cols = columns.join(",");
  }
  menu.quillmuxFitted = true;
}
</script>
)";

} // namespace

void writeFramesetPieces(ReplyWriter& reply, int32_t sessionId)
{
    // The menu column is fitted on this frame's load event. A widest entry ending at 171.4 pixels
    // needs 172 + 12 = 184, so "128,1,*" becomes "184,1,*"; one ending at 100 needs 112 and
    // changes nothing. The script reads the frame's contentDocument, which browsers allow only for
    // the same origin, as this relative address gives.
    const std::string left = fmt::format(
        "  <FRAME src=\"left/?{}\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" name=\"left\" "
        "scrolling=\"no\" noresize onload=\"fitMenu(this)\">\n",
        sessionId);
    const std::string right = fmt::format(
        "    <FRAME src=\"empty/?{}\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" name=\"right\" "
        "scrolling=\"auto\" noresize>\n",
        sessionId);
    // The array holds views, so left and right must live until the loop has sent them. fitMenu
    // looks up the id "LeftSet" and takes the first column as the menu's, so the id, the script
    // and the order of the frames have to change together.
    const std::array<std::string_view, 17> pieces{
        "<html>\n",
        "<head>\n",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
        "user-scalable=no\" />\n",
        "<title>Karvex Quillmux Decoder web interface</title>\n",
        "<script type=\"text/javascript\">",
        "var top_gui_index = -1;",
        "var right_gui_index = -1;",
        "</script>",
        kMenuFitScript,
        "</head>\n",
        "<FRAMESET ID=\"LeftSet\" cols=\"128,1,*\" border=\"0\" framespacing=\"0\">\n",
        left,
        "  <FRAME src=\"/html/Karvex/white.html\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
        "name=\"white\" scrolling=\"no\" noresize>\n",
        right,
        "</FRAMESET>\n",
        "<NOFRAMES><body>Please use a browser with frames support.</body></NOFRAMES>\n",
        "</html>\n",
    };
    for (const auto piece : pieces)
        reply.sendText(piece);
}

void sendNoFreeSessionPage(ReplyWriter& reply)
{
    reply.sendErrorPage(503, "TOO MANY OPEN PAGES", WebSessions::kNoFreeSlotText);
}

void writeFramesetPage(ReplyWriter& reply, WebSessions& sessions, uint32_t client)
{
    // The session comes first because a missing slot needs a 503 status, which can no longer be
    // sent once the 200 header is out.
    const int32_t sessionId = sessions.allocate(client);
    if (sessionId == WebSessions::kNoFreeSlot) {
        sendNoFreeSessionPage(reply);
        return;
    }
    reply.sendHttpOkHeader("text/html; charset=UTF-8", false);
    writeFramesetPieces(reply, sessionId);
}

void writeEmptyPage(ReplyWriter& reply)
{
    reply.sendHttpOkHeader("text/html; charset=UTF-8", false);
    reply.sendText("<html><body bgcolor=#000000>");
    // The image address starts at the root because the frameset loads this page from "empty/",
    // where a relative "image/" would point below that folder.
    reply.sendText("<table cellpadding=0 cellspacing=0 border=0 width=100% height=100%><tr valign=middle><td "
                   "align=center><img src=\"/image/velorin.png\" width=\"75%\"></td></tr></table>");
    reply.sendText("</body></html>");
}

std::string foreignHostPage(const std::vector<std::string>& ownNames)
{
    // The refused name itself is not shown: it is the client's text.
    std::string names = "an IP address of this machine, \"localhost\"";
    for (const std::string& name : ownNames) {
        // Names go into the page without escaping, so only those made of letters, digits, ".", "-"
        // and "_" are listed: "studio-1.lan" appears, "a<b" is skipped. With no names left, the
        // sentence still gives the two fixed forms.
        if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
            std::string::npos)
            continue; // not a plain host name: not shown
        names += ", \"" + name + "\"";
    }
    return "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
           "The web interface answers only to " + names +
           ". The host name in the address you typed is none of these, so the request was refused: a name the "
           "machine does not know as its own could be a foreign page in disguise. Open the interface through one of "
           "these names, for example by its IP address.";
}

} // namespace web
