#pragma once
// Qt's own texts in Japanese: the standard buttons (はい / いいえ, キャンセル), the print
// dialog, the file dialog's "replace?" question. The desk speaks Japanese whatever the
// user's locale, so the catalogue is loaded by name, not by the system's language.

class QCoreApplication;

namespace telvane {

// Installs Qt's Japanese catalogue (qt_ja.qm from the qt6-translations-l10n package,
// in Qt's translations folder) on the application; false, with one warning line, when
// it is not installed (the texts then stay English).
bool InstallQtJapanese(QCoreApplication& app);

} // namespace telvane
