#pragma once
// Shift_JIS (CP932) <-> EUC-JP for the database's EUC-JP text (MojiCode 1).
//
// Inside the JIS X 0208 lead ranges (Shift_JIS lead bytes 0x81..0x9F and 0xE0..0xEF, NEC
// row 13 and the NEC-selected IBM extensions included) the conversion is the byte rule
// the database's EUC-JP text was always written with, so what any desk stored reads
// back the same both ways:
//
// SjisToEuc: bytes below 0x80 pass; a half-width katakana byte (0xA1..0xDF) becomes
// 0x8E + that byte; any other byte of 0x80 or above takes the next byte with it and the
// pair becomes its JIS code with the top bit set on both bytes. A lead byte at the very
// end, with no second byte, passes unchanged.
//
// EucToSjis: bytes 0x00..0x80 and 0xFF pass; 0x8E + b becomes b (half-width katakana);
// any other byte 0x81..0xFE takes the next byte with it and the pair, top bits cleared,
// becomes the Shift_JIS code of that JIS position. A lead byte at the end passes.
//
// Beyond JIS X 0208 the byte rule has no codes; there the eucJP-ms rules hold (the
// system's EUC-JP-MS converter):
// - IBM extensions (Shift_JIS 0xFA40..0xFC4B) take their eucJP-ms codes: mostly JIS X
//   0212 three-byte codes 0x8F + two bytes; the few that duplicate an NEC row 13 or JIS
//   X 0208 character take that character's code and so read back as it (FA58 "㈱" comes
//   back as 878A, the same character).
// - The user-defined area (Shift_JIS 0xF040..0xF9FC, 1880 characters in order) takes the
//   eucJP-ms user-defined areas: the first 940 EUC-JP rows 85..94 (0xF5A1..0xFEFE), the
//   rest 0x8F + rows 85..94. One exception: eucJP-ms would put Shift_JIS 0xF240..0xF3FC
//   on rows 89..92, where the byte rule keeps the NEC-selected IBM extensions (0xED40..
//   0xEEFC) that desks have always stored; those 376 characters go to 0x8F + rows 78..81
//   (0x8FEEA1..0x8FF1FE), which neither JIS X 0212 nor eucJP-ms uses. Rows 85..88 and
//   93..94 therefore read as user-defined characters (they hold no CP932 character by
//   the byte rule).
// - Any other three-byte code (a JIS X 0212 character that CP932 lacks) reads as the
//   geta mark "〓" (0x81AC).

#include <string>
#include <string_view>

namespace telvane {

std::string SjisToEuc(std::string_view sjis);
std::string EucToSjis(std::string_view euc);

} // namespace telvane
