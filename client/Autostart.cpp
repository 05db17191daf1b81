#include "Autostart.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace telvane {
namespace {

// Exec= quoting of the desktop entry format: a path with blanks or specials is put in
// double quotes with ", `, $ and \ escaped.
QString quotedExec(const QString& path)
{
    static const QString specials = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needs = false;
    for (QChar c : path)
        needs = needs || specials.contains(c);
    if (!needs)
        return path;
    // The path /opt/a $b first becomes "/opt/a \$b" and, after the final doubling, "/opt/a \\$b";
    // a literal backslash ends up as four.
    QString out = QStringLiteral("\"");
    for (QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    out += QLatin1Char('"');
    // The entry format escapes backslashes once more inside a string value.
    out.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    return out;
}

} // namespace

QByteArray AutostartEntryText(const QString& programPath, const QString& iniPath)
{
    const QFileInfo info(programPath);
    QString folder = info.absolutePath();
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    // "/hide" stays the first argument: only there does the program take it.
    const QString config =
        iniPath.isEmpty()
            ? QString()
            : QStringLiteral(" --config ") + quotedExec(QFileInfo(iniPath).absoluteFilePath());
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Telvane\n"
                                        "Icon=ontelvane\n"
                                        "Exec=%1 /hide%3\n"
                                        "Path=%2\n"
                                        "Terminal=false\n")
                             .arg(quotedExec(info.absoluteFilePath()), folder, config);
    return text.toUtf8();
}

QString AutostartEntryPath()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value is ignored like an unset one, so the result does not depend on the working
    // directory.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart/Telvane.desktop");
}

bool WriteAutostartEntry(const QString& programPath, const QString& iniPath, QString* error)
{
    const QString path = AutostartEntryPath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("フォルダ %1 を作成できません。").arg(folder);
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(AutostartEntryText(programPath, iniPath)) < 0 || !file.commit()) {
        if (error)
            *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

} // namespace telvane
