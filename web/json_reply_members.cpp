/*
 * Collects reply members by name and prints them as JSON text. The add methods all go through
 * member(), which finds or appends a slot, and writeTo() later walks the slots in order. Names and
 * items are copied in, but parameters are kept as pointers, so they must outlive the writeTo()
 * call.
 */
#include "web/json_reply_members.h"

#include <algorithm>

#include "params/param.h"

namespace web {

JsonReplyMembers::Member& JsonReplyMembers::member(std::string_view name, bool& made)
{
    // The stored index is the size before the append, which is the new slot's position. Indices
    // stay right when the vector grows; the returned reference does not survive the next new name.
    const auto [found, inserted] = byName_.try_emplace(std::string(name), members_.size());
    made = inserted;
    if (inserted)
        members_.push_back(Member{std::string(name), {}, nullptr});
    return members_[found->second];
}

void JsonReplyMembers::addListed(std::string_view name, std::string_view item)
{
    bool made = false;
    Member& listed = member(name, made);
    if (std::find(listed.items.begin(), listed.items.end(), item) == listed.items.end())
        listed.items.emplace_back(item);
}

void JsonReplyMembers::addFixed(std::string_view name, std::string_view value)
{
    bool made = false;
    Member& fixed = member(name, made);
    if (made)
        fixed.items.emplace_back(value);
}

void JsonReplyMembers::addParameter(Param& param)
{
    bool made = false;
    Member& entry = member(std::to_string(param.id()), made);
    if (made)
        entry.param = &param;
}

void JsonReplyMembers::writeTo(std::string& out,
                               const std::function<void(std::string&, Param&)>& writeParameter) const
{
    bool first = true;
    for (const Member& m : members_) {
        if (!first)
            out += ", ";
        first = false;
        if (m.param != nullptr) {
            writeParameter(out, *m.param);
            continue;
        }
        // Name and items go out unescaped, so they must already be valid inside a JSON string.
        out += '"';
        out += m.name;
        out += "\": \"";
        for (std::size_t i = 0; i < m.items.size(); ++i) {
            if (i > 0)
                out += ',';
            out += m.items[i];
        }
        out += '"';
    }
}

} // namespace web
