#pragma once
// Number helpers of the caller look-up and the call-log grid. Pure: bytes in, bytes out.
// Results are CP932 bytes (the texts for withheld numbers are Japanese).

#include <cstddef>
#include <string>
#include <string_view>

namespace telvane {

// The caption for a withheld-number code, compared exactly: "***", "P", "C", "O", "S"
// and the empty text have one; anything else gives empty text.
std::string HiddenNumberText(std::string_view code);

// Bytes of the call prefixes at the start of telNo: "184", "186", "0077", "0088" and
// "0033", each at most once and in that order (0 when there are none).
std::size_t CallPrefixLength(std::string_view telNo);

// A logged number made fit for look-up and display: call prefixes (184, 186, 0077,
// 0088, 0033, each at most once, in that order) removed; the local area code put in
// front of a number starting with 1..9; a number starting with anything else replaced
// by HiddenNumberText of it; cut before the first "*" and then before the first "/"
// (from the second character on).
std::string NormalizeTelNo(std::string_view telNo, std::string_view kyokuban);

} // namespace telvane
