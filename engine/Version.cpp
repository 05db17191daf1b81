/*
 * Returns string literals built from the version macro, which must itself be a string literal.
 */
#include "Version.h"

#ifndef TELVANE_VERSION
#error "TELVANE_VERSION must be defined by the build"
#endif

namespace telvane {

const char* VersionNumber()
{
    return TELVANE_VERSION;
}

const char* VersionText()
{
    return "Telvane  Ver." TELVANE_VERSION "\n\n for RT50i/57i ＆ MN128-SOHO SL11 ";
}

} // namespace telvane
