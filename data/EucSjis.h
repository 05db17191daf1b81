#pragma once
// Shift_JIS <-> EUC-JP by the byte rule the database's EUC-JP text was always written
// with (MojiCode 1). Deliberately not a table conversion through Unicode: a table would
// refuse or change the CP932 extensions (NEC row 13 such as the corporate sign, IBM
// extensions, user-defined characters), while the byte rule maps every double-byte code
// arithmetically, so whatever a desk stored it reads back the same.
//
// SjisToEuc: bytes below 0x80 pass; a half-width katakana byte (0xA1..0xDF) becomes
// 0x8E + that byte; any other byte of 0x80 or above takes the next byte with it and the
// pair becomes its JIS X 0208 code with the top bit set on both bytes. A lead byte at
// the very end, with no second byte, passes unchanged.
//
// EucToSjis: bytes 0x00..0x80 and 0xFF pass; 0x8E + b becomes b (half-width katakana);
// any other byte 0x81..0xFE takes the next byte with it and the pair, top bits cleared,
// becomes the Shift_JIS code of that JIS X 0208 position. JIS X 0212 (0x8F + two bytes)
// is not supported: 0x8F is treated as an ordinary lead byte. A lead byte at the end
// passes unchanged.

#include <string>
#include <string_view>

namespace telvane {

std::string SjisToEuc(std::string_view sjis);
std::string EucToSjis(std::string_view euc);

} // namespace telvane
