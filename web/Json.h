#pragma once
// JSON texts for the pages and the push channel. Every value written is one line: line
// breaks and every other control character in a text are escaped, and so are <, > and &,
// so that a text from a datagram or the database can never end an event or a script.

#include <string>
#include <string_view>

namespace telvane::web {

// The JSON string literal of UTF-8 text (quotes included). Bytes that are not UTF-8
// become U+FFFD.
std::string JsonString(std::string_view utf8);

// Builds one JSON object: {"a":...,"b":...}.
class JsonObject
{
public:
    JsonObject& text(std::string_view key, std::string_view utf8);
    JsonObject& number(std::string_view key, long long value);
    JsonObject& boolean(std::string_view key, bool value);
    // value: JSON text made by this file (an object or an array).
    JsonObject& raw(std::string_view key, std::string_view json);
    std::string str() const { return m_text + "}"; }

private:
    void key(std::string_view k);
    std::string m_text = "{";
};

} // namespace telvane::web
