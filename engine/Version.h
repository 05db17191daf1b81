#pragma once
// The program's version (the CMake project version, major.minor.release.build) and the
// version box's text, shared by every program: the desk client's version box and each
// program's --version.

namespace telvane {

// "1.0.0.1"
const char* VersionNumber();

// UTF-8: "Telvane  Ver.1.0.0.1", a blank line, " for RT50i/57i ＆ MN128-SOHO SL11 ".
const char* VersionText();

} // namespace telvane
