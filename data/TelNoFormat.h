#pragma once
// Numbers as a person in a Japanese office reads and types them, over libphonenumber and
// its offline geocoder (the numbering plan and the area names are the library's data).
//
// Encodings: every argument is a number as stored (TTelNo.TelNo, TSyslog.TelNo) or as
// typed, in CP932 bytes; every result is CP932 bytes, like the other number helpers
// (TelNoRules.h). Convert with fromCp932 only where the text is shown.
//
// Only display and entry use these: what is stored, matched, exported and put on the
// clipboard stays the stored bytes.
//
// Thread-safe: the results depend on the argument alone; FormatTelNo and DescribeTelNo
// share a bounded cache per distinct number behind a mutex, so a grid can call them for
// every painted cell.

#include <string>
#include <string_view>

namespace telvane {

// The number as shown: a valid Japanese number in the national form with the area
// code's hyphens ("0312345678" -> "03-1234-5678", "0476123456" -> "0476-12-3456"), an
// international call through 010 as dialled from Japan ("01012125551234" ->
// "010 1 212-555-1234"). The call prefixes NormalizeTelNo removes (184, 186, 0077, 0088,
// 0033) stay in front, set off by a blank, and what follows a "*" or "/" stays behind
// the number, so every stored digit is shown. Anything the library does not take as a
// valid number (an extension such as 201, a SIP user part, a withheld-number code, a
// local number without its area code, text, the empty text) is returned unchanged.
std::string FormatTelNo(std::string_view stored);

// What the number is, for a caller who is no registered customer: "東京（固定電話）"
// (the geocoder's area; "固定電話" alone where it knows no area), "携帯電話", "IP電話",
// "フリーダイヤル", "ナビダイヤル", "国際電話（アメリカ合衆国）". Empty for every number
// FormatTelNo shows unchanged and for the valid kinds without a customary name here
// (premium rate, pager, personal numbers). Withheld-number codes keep HiddenNumberText.
std::string DescribeTelNo(std::string_view stored);

// The digits the router reports for a number as a person types it: full-width and
// half-width digits, blanks, hyphens of every kind, dots and parentheses
// ("03-1234-5678", "03 1234 5678", "０３－１２３４－５６７８", "(03)1234-5678") give
// "0312345678"; a leading "+81" stands for the trunk 0 ("+81 3-1234-5678", also with
// "(0)"), any other "+" country for the international prefix 010. An extension such as
// "201" stays those digits. Anything that is not digits and separators (a SIP user part,
// a withheld-number code, a sub-address after "*", words, the empty text) is returned
// exactly as typed. Blanks around a number are dropped.
std::string EnteredTelNo(std::string_view typed);

} // namespace telvane
