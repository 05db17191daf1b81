#pragma once
// The text of an error box: what failed, as a Japanese sentence of its own, then the
// engine's (or library's) words for it, which are often English.

#include "Cp932Qt.h"

#include <QString>

#include <exception>

namespace telvane {

// whatFailed: UTF-8. The error's text is CP932 (the database layer's messages are).
inline QString ErrorText(const char* whatFailed, const std::exception& e)
{
    return QString::fromUtf8(whatFailed) + QStringLiteral("\n\n") + fromCp932(e.what());
}

} // namespace telvane
