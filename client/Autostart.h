#pragma once
// "スタートアップへ登録": the desktop's start-up entry for the desk client, an XDG
// autostart file that starts the program with "/hide" from its own folder, with the
// settings file it runs on, under the program's icon.

#include <QString>

namespace telvane {

// The text of the entry for a program file (absolute path) and its settings file (empty:
// the program's default).
QByteArray AutostartEntryText(const QString& programPath, const QString& iniPath = {});
// The entry's path: $XDG_CONFIG_HOME/autostart/Telvane.desktop (~/.config when unset).
QString AutostartEntryPath();
// Writes the entry, replacing any file of that name; false with *error when it could
// not be written (*error names the path and the reason, for the user).
bool WriteAutostartEntry(const QString& programPath, const QString& iniPath,
                         QString* error = nullptr);

} // namespace telvane
