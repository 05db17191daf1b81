// OnTelvane: the desk client.
#include "ClientSession.h"
#include "Clock.h"
#include "GuiUi.h"
#include "QtJapanese.h"
#include "TFormMain.h"
#include "TerminationSignals.h"
#include "Version.h"

#include <QApplication>
#include <QDir>
#include <QTextStream>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

void printUsage()
{
#ifdef TELVANE_CONFIG_DIR
    const QByteArray defaultConfig =
        QDir(telvane::UserConfigFolder(QStringLiteral(TELVANE_CONFIG_DIR)))
            .filePath(QStringLiteral("tsyslog.ini"))
            .toLocal8Bit();
#else
    const QByteArray defaultConfig = "プログラムと同じフォルダーの tsyslog.ini";
#endif
    std::printf(
        "OnTelvane: 着信した相手の顧客情報を表示し、通話記録を一覧する席のプログラムです。\n"
        "usage: OnTelvane [/hide] [--config FILE]\n"
        "  /hide          (最初の引数) ウィンドウを出さずに通知領域で起動する\n"
        "  --config FILE  設定ファイル (既定: %s)\n"
        "  --help         この説明\n"
        "  --version      バージョン\n",
        defaultConfig.constData());
}

// Once the program is told to end it is gone within kEndWithinMs, whatever still waits
// (a worker left inside a statement of a hung server, a client library's exit handler):
// the settings are written and the receiver closed by then, and the single-instance lock
// goes with the process.
constexpr int kEndWithinMs = 4500;

void ArmEndDeadline()
{
    static std::once_flag armed;
    std::call_once(armed, [] {
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(kEndWithinMs));
            std::fputs("OnTelvane: still ending after the deadline; left now\n", stderr);
            std::fflush(nullptr);
            ::_exit(0);
        }).detach();
    });
}

} // namespace

int main(int argc, char* argv[])
{
    // Answered before any window system is needed: these work on a bare terminal.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", telvane::VersionText());
            return 0;
        }
        if (std::strcmp(argv[i], "--config") == 0)
            ++i;
    }
    telvane::BlockTerminationSignals();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Telvane"));
    telvane::InstallQtJapanese(app);
    // Pop-ups and broadcast windows come and go while the main window is hidden; the
    // program ends only through its "終了" commands.
    QApplication::setQuitOnLastWindowClosed(false);

#ifdef TELVANE_CONFIG_DIR
    // An installed copy keeps each user's settings in that user's configuration folder
    // ($XDG_CONFIG_HOME/telvane), started from the machine's tsyslog.ini in the system's
    // configuration folder where the administrator left one. A file shared by every user
    // would let one user pick the programs another user's tools menu starts.
    const QString configDir = telvane::UserConfigDir(QStringLiteral(TELVANE_CONFIG_DIR));
#else
    const QString configDir = QApplication::applicationDirPath();
#endif
    const telvane::ClientOptions options =
        telvane::ParseClientArguments(QApplication::arguments(), configDir);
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
    // Watched from the start: a signal during the start's boxes (「既に起動しています。」,
    // the port prompt) ends the program too.
    bool signalled = false;
    telvane::WatchTerminationSignals(&app, [&session, &signalled] {
        signalled = true;
        ArmEndDeadline();
        if (telvane::TFormMain* main = session.MainWindow())
            main->close();
        else
            QCoreApplication::exit(0);
    });
    const telvane::ClientSession::Result started = session.Start();
    if (signalled || session.Ended())
        return 0;
    switch (started) {
    case telvane::ClientSession::Result::AlreadyRunning:
        return 1;
    case telvane::ClientSession::Result::Ended:
        return 0;
    case telvane::ClientSession::Result::Running:
        break;
    }
    QObject::connect(session.MainWindow(), &telvane::TFormMain::closed, &ArmEndDeadline);
    return QApplication::exec();
}
