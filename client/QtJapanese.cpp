/*
 * Loads a catalogue from Qt's translations folder into a translator and hands that to the
 * application.
 */
#include "QtJapanese.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QtDebug>

namespace telvane {

bool InstallQtJapanese(QCoreApplication& app)
{
    // Owned by the application, since installTranslator takes no ownership and the translator must
    // outlive this call.
    auto* translator = new QTranslator(&app);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(QStringLiteral("qt_ja"), folder)) {
        qWarning().noquote() << "Qt's Japanese texts (qt_ja.qm) are not in" << folder
                             << "- install qt6-translations-l10n";
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

} // namespace telvane
