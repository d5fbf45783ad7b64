#pragma once
// The generated "/objects.js": the fixed prelude (widget-type numbers and
// constructor functions) and the widget lines of one parameter.
#include <string>

class HelpTextTable;
class Param;

namespace web {

const std::string& objectsScriptPrelude();

// Appends the widget definition of `param` as the session with this GUI
// index sees it, and its help text; entries without an ID write nothing.
// Secret texts are written empty; every text is escaped for a script string.
void appendWidgetLines(std::string& script, Param& param, int guiIndex, const HelpTextTable* help);

} // namespace web
