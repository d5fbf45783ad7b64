#pragma once
// The pages the tray menu opens, and how they are opened: with xdg-open
// when a desktop session is present, otherwise by printing where they are.
#include <cstdio>
#include <string>

namespace app {

enum class Page { main, log, about };

// "http://127.0.0.1:<port>/", ".../log/", ".../files/AboutQuillmuxDecoder.html".
std::string pageUrl(Page page, int port);

// DISPLAY or WAYLAND_DISPLAY is set.
bool desktopPresent();

// On a desktop: starts "xdg-open <url>" (no shell involved) and does not
// wait for it. Otherwise prints the URL to `out` (for the log page also the
// log folder). Returns true when the page was handed to xdg-open.
bool openPage(Page page, int port, const std::string& logFolder, std::FILE* out, bool desktop = desktopPresent());

} // namespace app
