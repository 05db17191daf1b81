#pragma once
// TelvaneService --set-password: writes [Database] Passwd of sr.ini, scrambled with the
// file's PasswdKey, without a desk. The file keeps its owner, group and mode (the
// package's /etc/telvane/sr.ini is root:telvane 0640, readable by the daemon).

#include <iosfwd>
#include <optional>
#include <string>

namespace telvane::service {

// The password typed on the terminal (asked twice, not echoed) when in is a terminal,
// else the first line of in. nullopt, with the reason on err, when none was given or the
// two did not match.
std::optional<std::string> ReadNewPassword(int inFd, std::ostream& err);

// Writes the scrambled password into configPath (which must exist) and reads it back.
// Exit code: 0 written, 1 failed (the reason, naming the file, on err).
int SetPassword(const std::string& configPath, const std::string& password, std::ostream& out,
                std::ostream& err);

} // namespace telvane::service
