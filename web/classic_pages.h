#pragma once
// The classic interface's generated pages: the navigation menu ("/left/")
// and the settings overview of one group ("/right/"), whose widgets are
// document.write calls of the classic widget script, plus that script and
// the skin stylesheet.
//
// Differences from a naive version, on purpose: the selected group is kept
// per session (two browsers do not steer each other's menus); a group ID
// from the address that names no group level selects the root; every text
// that goes into markup or a script string is escaped for both.
//
// Used by the request workers under the request mutex.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class ParameterModel;
class Param;

namespace web {

class WebSessions;

class ClassicPages {
public:
    static constexpr int kRootGroupId = 10178;
    static constexpr int kMenuLineBudget = 32;
    static constexpr int kMaxColumnWidth = 400;
    static constexpr int kDefaultColumnWidth = 224;

    explicit ClassicPages(ParameterModel& model);

    // "/left/..." (the target after any instance prefix): the menu page body.
    std::string menuPage(std::string_view target, WebSessions& sessions);
    // "/right/...": the settings page; `refused` is set (and the text empty)
    // when the session is unknown. Without a session id it opens one for the
    // client at `client` (IPv4, host order).
    std::string settingsPage(std::string_view target, WebSessions& sessions, uint32_t client, bool& refused);

    // The building blocks of the pages, for the tests and the page writers.
    std::string widgetMarkup(Param& parameter, Param& container, int guiIndex);
    static std::string skinCss(int columnWidth);
    static std::string widgetScript(int percentWidth, int pixelWidth, int objectsNumber, int columnWidth = 0);
    int selectedGroup(int guiIndex) const;

private:
    static int resolveSession(WebSessions& sessions, int32_t sessionId, bool allowAllocate, uint32_t client,
                              int32_t& id);
    void selectGroup(int guiIndex, int groupId);
    void writeMenuEntry(std::string& out, Param& group, int32_t sessionId, int guiIndex);
    void writeMenuLevel(std::string& out, Param* const* path, const bool* expanded, int openIndex, int depth,
                        int32_t sessionId, int guiIndex);
    int countShownChildren(int groupId);
    void writeHeading(std::string& out, Param& heading, int guiIndex);
    void closeHeadingBlock(std::string& out);
    void closeColumn(std::string& out);

    ParameterModel& model_;
    std::array<int, 31> selected_;
    // Page state of the settings page being written.
    bool columnOpen_ = false;
    bool headingOpen_ = false;
};

struct RouteHandlers;
// Serves "/left/" and "/right/" from `pages` (the handlers share it).
void addClassicRoutes(RouteHandlers& routes, std::shared_ptr<ClassicPages> pages);

// Text for a single-quoted script string inside HTML: quotes, backslashes,
// line ends, "<", ">" and "&" become entities or escapes, so neither the
// script nor the markup that document.write makes can be broken out of.
void appendEscaped(std::string& out, std::string_view text, std::size_t limit);

} // namespace web
