// OnTelvane: the desk client.
#include "ClientSession.h"
#include "Clock.h"
#include "GuiUi.h"
#include "TFormMain.h"
#include "TerminationSignals.h"

#include <QApplication>
#include <QTextStream>

int main(int argc, char* argv[])
{
    telvane::BlockTerminationSignals();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Telvane"));
    // Pop-ups and broadcast windows come and go while the main window is hidden; the
    // program ends only through its "終了" commands.
    QApplication::setQuitOnLastWindowClosed(false);

    const telvane::ClientOptions options = telvane::ParseClientArguments(
        QApplication::arguments(), QApplication::applicationDirPath());
    if (!options.error.isEmpty()) {
        QTextStream(stderr) << "OnTelvane: " << options.error
                            << "\nusage: OnTelvane [/hide] [--config FILE]\n";
        return 2;
    }

    telvane::GuiUi ui;
    telvane::Clock clock;
    telvane::ClientSession session(ui, clock, options);
    ui.settingsDialog = [&session] {
        if (telvane::TFormMain* main = session.MainWindow())
            main->RunSettings();
    };
    switch (session.Start()) {
    case telvane::ClientSession::Result::AlreadyRunning:
        return 1;
    case telvane::ClientSession::Result::Ended:
        return 0;
    case telvane::ClientSession::Result::Running:
        break;
    }
    telvane::WatchTerminationSignals(&app, [&session] { session.MainWindow()->close(); });
    return QApplication::exec();
}
