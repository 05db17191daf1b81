#pragma once
// Which of the router's channels a call line speaks of, so that a charge line finds the
// call it ends even when several calls of one line tag start in the same second: every
// SIP call is tagged "[SIP]", and "[TEL1:1]" and "[TEL1:2]" both become the tag "[TEL1".

#include "CallReport.h"

#include <string>
#include <string_view>

namespace telvane::service {

// Pure. For a call report of `line`:
//  - "[SIP]" lines: the SIP number (an outgoing call's number, the callee named by a
//    "SIP Call to [sip:...@" disconnect line);
//  - a tag that opens a bracket ("[TEL1" of "[TEL1:2]", "local[TEL1:2]"): the whole
//    bracketed name, "TEL1:2";
//  - otherwise, and for a bracket that does not close: empty (the charge then goes by
//    the line tag alone).
// At most TCallRecord::kChannelWidth bytes; a longer name gives empty.
std::string CallChannel(std::string_view line, const TCallReport& report);

} // namespace telvane::service
