/*
 * Turns values into JSON text. JsonString walks its input one UTF-8 sequence at a time, with
 * utf8Length deciding what is valid, and JsonObject appends members to a growing text through key,
 * which handles commas and key escaping. str closes a copy of that text, so members can still be
 * added afterwards.
 */
#include "Json.h"

#include <cstdint>
#include <cstdio>

namespace telvane::web {

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8Length(std::string_view s, std::size_t i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80)
        return 1;
    // The lead byte's high bits give the length and its low bits start the code point. For C3 A9,
    // n is 2 and cp starts as 3; the next byte adds 0x29, giving (3 << 6) | 0x29 = 0xE9.
    if ((b & 0xE0) == 0xC0) {
        n = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
    // s.
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // A code point must use its shortest form: C0 AF would decode to 0x2F, which needs one byte,
    // so it is refused. Surrogates and values above 0x10FFFF are not valid UTF-8 either.
    const bool overlong =
        (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

std::string JsonString(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8Length(s, i);
        if (n == 0) {
            // Only one byte is skipped, so a stray lead byte does not swallow the valid character
            // after it. A lone E2 82 at the end gives two replacements.
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (n > 1) {
            // U+2028 and U+2029 end a line in some readers.
            if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8)
                out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            else
                out.append(s.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

void JsonObject::key(std::string_view k)
{
    // The text starts as a single brace, so a length above 1 means a member is already there and a
    // comma is due.
    if (m_text.size() > 1)
        m_text += ',';
    m_text += JsonString(k);
    m_text += ':';
}

JsonObject& JsonObject::text(std::string_view k, std::string_view utf8)
{
    key(k);
    m_text += JsonString(utf8);
    return *this;
}

JsonObject& JsonObject::number(std::string_view k, long long value)
{
    key(k);
    m_text += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::boolean(std::string_view k, bool value)
{
    key(k);
    m_text += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::raw(std::string_view k, std::string_view json)
{
    // The value goes in unescaped, so it must already be complete JSON on one line.
    key(k);
    m_text += json;
    return *this;
}

} // namespace telvane::web
