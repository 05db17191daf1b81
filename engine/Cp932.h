// Shift_JIS (Windows code page 932) <-> UTF-8, for showing the system's byte texts
// and for turning typed text back into them.
//
// The desk and the daemon carry every text as CP932 bytes; convert only where a text is
// shown (or handed to a library that wants Unicode) and back only where it is written.
// Both directions never fail: a byte sequence that is not CP932 becomes U+FFFD, and a
// character CP932 cannot hold becomes "?", so one bad byte never hides the rest of a
// line. Thread-safe (each thread keeps its own converter).
//
// Qt code: Cp932Qt.h holds the QString forms (fromCp932 / toCp932).
#pragma once

#include <string>
#include <string_view>

namespace telvane {

std::string Cp932ToUtf8(std::string_view cp932);
std::string Utf8ToCp932(std::string_view utf8);

// Whether needle occurs in hay, both CP932 bytes, a match starting only on a character
// boundary of hay (so the trail byte of one character and the lead byte of the next
// never match a character: "R" is not in 山, 8E 52). Letter case matters; an empty
// needle matches nothing.
bool Cp932Contains(std::string_view hay, std::string_view needle);

// The longest start of a CP932 text that fits maxBytes without parting a double-byte
// character (a lead byte whose trail would be cut off is left out too).
std::string_view Cp932Prefix(std::string_view text, std::size_t maxBytes);

} // namespace telvane
