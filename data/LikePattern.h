#pragma once
// The LIKE pattern of "contains this text", for statements that write `like :P escape '!'`.
// Pure.

#include <string>
#include <string_view>

namespace telvane {

// Byte by byte, as the engines compare: a "%", "_" or "!" byte is taken literally, the
// second byte of a character (ダ is 83 5F) included. "!" is never a second byte in
// Shift_JIS, and neither engine reads a backslash in it.
inline std::string ContainsPattern(std::string_view text)
{
    std::string escaped = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '!')
            escaped += '!';
        escaped += c;
    }
    return escaped + "%";
}

} // namespace telvane
