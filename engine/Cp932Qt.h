// QString forms of the CP932 conversions in Cp932.h, for code that links Qt (the
// widgets, the desk's data module). Header-only so that telvane_engine itself stays
// free of Qt.
#pragma once

#include "Cp932.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace telvane {

// CP932 bytes -> text for a widget. Invalid sequences show as U+FFFD.
inline QString fromCp932(std::string_view cp932)
{
    const std::string utf8 = Cp932ToUtf8(cp932);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// Text from a widget -> CP932 bytes. Characters CP932 cannot hold become "?".
inline std::string toCp932(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return Utf8ToCp932(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

// The characters of text that CP932 cannot hold (each once, in order of appearance):
// what toCp932 would turn into "?".
inline QString notInCp932(const QString& text)
{
    QString missing;
    const QList<uint> points = text.toUcs4();
    for (const uint point : points) {
        const char32_t c = char32_t(point);
        const QString one = QString::fromUcs4(&c, 1);
        if (fromCp932(toCp932(one)) != one && !missing.contains(one))
            missing += one;
    }
    return missing;
}

} // namespace telvane
