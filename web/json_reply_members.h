#pragma once
// The members of one "/json" reply, each named once. A JSON parser keeps
// only the last of two members with one name, so a second refused value,
// a parameter asked twice or a second unknown key would hide the first:
// an error that recurs lists every parameter (or key) in the one member's
// value, comma-separated ("ERROR_VALUE_OUT_OF_RANGE": "525,4647"), and a
// parameter has one entry however often the request names it.
//
// Members stand in the order they were first named; a single refused value
// reads as it always did ("ERROR_VALUE_OUT_OF_RANGE": "525").
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class Param;

namespace web {

class JsonReplyMembers {
public:
    // A member whose value lists items: the first call names it, a later one
    // adds an item it does not list yet. `item` is JSON text already
    // (escaped where it echoes the request).
    void addListed(std::string_view name, std::string_view item);
    // A member with a value of its own (an error of the request text, an
    // unknown ID); a name given before keeps its first value.
    void addFixed(std::string_view name, std::string_view value);
    // A parameter's entry, named by its ID. Written when the reply is
    // written, so it shows what the parameter holds after every set of the
    // request.
    void addParameter(Param& param);

    // Appends the members, ", " between them; `writeParameter` appends a
    // parameter's whole member ("<id>": ...).
    void writeTo(std::string& out, const std::function<void(std::string&, Param&)>& writeParameter) const;

private:
    struct Member {
        std::string name;
        std::vector<std::string> items; // a listed member's items, or the one fixed value
        Param* param = nullptr;          // a parameter's entry
    };
    // The member of that name, made at the end when it is new (`made`).
    Member& member(std::string_view name, bool& made);

    std::vector<Member> members_;
    std::unordered_map<std::string, std::size_t> byName_;
};

} // namespace web
