// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <script/parsing.h>

#include <algorithm>
#include <cstddef>

namespace script {

bool ConsumePrefix(const std::string& str, std::span<const char>& sp)
{
    if (sp.size() >= str.size() && std::equal(str.begin(), str.end(), sp.begin())) {
        sp = sp.subspan(str.size());
        return true;
    }
    return false;
}

bool ConsumeCall(const std::string& str, std::span<const char>& sp)
{
    // Needs room for both parentheses: with str "pk", the text "pk(" has 3 characters, not 4, and
    // is refused before its last character is examined.
    if (sp.size() >= str.size() + 2 && sp[str.size()] == '(' && sp.back() == ')' &&
        std::equal(str.begin(), str.end(), sp.begin())) {
        sp = sp.subspan(str.size() + 1, sp.size() - str.size() - 2);
        return true;
    }
    return false;
}

std::span<const char> ConsumeExpression(std::span<const char>& sp)
{
    // Depth of open brackets; a comma ends the expression only at depth 0. From "a(b,c),d" this
    // returns "a(b,c)" and leaves ",d" in sp.
    int level = 0;
    size_t pos = 0;
    for (; pos < sp.size(); ++pos) {
        const char c = sp[pos];
        if (c == '(' || c == '{') {
            ++level;
        } else if (level > 0 && (c == ')' || c == '}')) {
            --level;
        } else if (level == 0 && (c == ')' || c == '}' || c == ',')) {
            break;
        }
    }
    const std::span<const char> expr = sp.first(pos);
    sp = sp.subspan(pos);
    return expr;
}

int FindCharBeforeClose(std::span<const char> sp, char ch)
{
    for (size_t i = 0; i < sp.size(); ++i) {
        // Tested before the stop at ")", so that searching for ")" itself finds it instead of
        // giving -1.
        if (sp[i] == ch) return static_cast<int>(i);
        if (sp[i] == ')') break;
    }
    return -1;
}

} // namespace script
