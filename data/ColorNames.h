#pragma once
// Colour settings (BackColor, FontColor): a name from the classic colour table
// ("clYellow", "clNavy", ...; matched without case) or "$" and eight hex digits.
// Values are 0x00BBGGRR, red in the low byte. A widget turns one into a QColor with
// QColor(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telvane {

// nullopt for a text that is neither a colour name nor a number.
std::optional<std::uint32_t> ColorFromText(std::string_view text);
// The name when the colour has one, else "$" and eight upper-case hex digits.
std::string ColorToText(std::uint32_t color);

} // namespace telvane
