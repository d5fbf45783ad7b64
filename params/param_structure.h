#pragma once
// Entries that only structure the pages: group levels, header lines, line
// breaks and the place of the receiver status display.

#include "params/param.h"

// Head of a menu group; the group runs to the next level of the same or a
// smaller depth. Its display lines are the group's menu names.
class PSubLevel : public Param {
public:
    PSubLevel(ParamOwner* owner, char* textBuffers, int id, int level, const DisplayFormats& formats);
    int level() const { return level_; }

private:
    int level_;
};

// A header line; collapsible headers open a section the user can fold.
class PHr : public Param {
public:
    PHr(ParamOwner* owner, char* textBuffers, int id, const char* label, bool collapsible, int columns);
    const char* text(int session, int line) override;   // "label|"
    bool collapsible() const { return collapsible_; }
    int columns() const { return columns_; }

private:
    bool collapsible_;
    int columns_;
};

// A line break (ID -1, never in the model's index).
class PBr : public Param {
public:
    PBr(ParamOwner* owner, char* textBuffers, bool newLine, bool startsColumns, int columns);
    const char* text(int session, int line) override;   // the empty text
    bool newLine() const { return newLine_; }
    bool startsColumns() const { return startsColumns_; }
    int columns() const { return columns_; }

private:
    bool newLine_;
    bool startsColumns_;
    int columns_;
};

// Reserves the place of the receiver status display drawn by the web interface.
class PQmuxReceiver : public Param {
public:
    PQmuxReceiver(ParamOwner* owner, char* textBuffers, int id, const DisplayFormats& formats);
};
