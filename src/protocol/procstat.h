#pragma once
#include <string_view>

// Whether a /proc/<pid>/stat line shows at most limit threads (its 20th field). The
// name in parentheses (the 2nd) may hold spaces and ')', so the fields count from
// the last ')'. An empty (unread), cut or garbled line counts as over the limit: a
// count that cannot be had must not switch the bound off.
inline bool threadsWithin(std::string_view stat, int limit)
{
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string_view::npos)
        return false;
    std::string_view rest = stat.substr(nameEnd + 1);
    // Fields 3 to 19 before it, each after one space.
    for (int field = 3; field < 20; ++field) {
        if (rest.size() < 2 || rest[0] != ' ')
            return false;
        const size_t end = rest.find_first_of(" \n", 1);
        if (end == std::string_view::npos || end == 1)
            return false;
        rest = rest.substr(end);
    }
    if (rest.empty() || rest[0] != ' ')
        return false;
    long long threads = 0;
    size_t i = 1;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i <= 10; ++i)
        threads = threads * 10 + (rest[i] - '0');
    // Digits ended by the next field or the line's end: not a number cut short.
    if (i == 1 || i >= rest.size() || (rest[i] != ' ' && rest[i] != '\n'))
        return false;
    return threads <= limit;
}
