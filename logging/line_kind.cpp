#include "logging/line_kind.h"

namespace QuillLogger {

uint64_t lineKind(std::string_view text)
{
    uint64_t hash = 14695981039346656037ull;
    auto add = [&hash](char c) { hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull; };
    // A lone quote (a text cut inside its value) quotes the rest.
    const size_t quoteOpens = text.find('"');
    const size_t lastQuote = text.rfind('"');
    const size_t quoteEnds = lastQuote == quoteOpens ? text.size() : lastQuote + 1;
    int blanks = 0; // held back: blanks before a "[" are not part of the kind
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == quoteOpens) {
            i = quoteEnds - 1;
            continue;
        }
        const char c = text[i];
        if (c >= '0' && c <= '9')
            continue;
        if (c == '[')
            break;
        if (c == ' ') {
            ++blanks;
            continue;
        }
        for (; blanks > 0; --blanks)
            add(' ');
        add(c);
    }
    return hash == 0 ? 1 : hash;
}

bool summarisesRepeats(std::string_view text)
{
    const size_t open = text.rfind('[');
    return open != std::string_view::npos && text.find(" more like it in the last ", open) != std::string_view::npos;
}

} // namespace QuillLogger
