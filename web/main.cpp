// telvane-web: the browser desk. Without options it serves; the account options change
// the account file and end.

#include "Accounts.h"
#include "Version.h"
#include "WebDesk.h"
#include "WebServer.h"
#include "WebSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <termios.h>
#include <unistd.h>

using namespace telvane::web;

namespace {

// Read end first, write end second. Global because a signal handler is given no context of its
// own; both stay -1 until main has made the pipe.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where write() is permitted but Qt calls are not. The byte's value
// carries nothing: its arrival wakes the notifier in main, which quits the event loop from
// ordinary code.
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &c, 1);
}

std::string defaultIni()
{
#ifdef TELVANE_CONFIG_DIR
    return std::string(TELVANE_CONFIG_DIR) + "/telvane-web.ini";
#else
    // applicationDirPath() needs the QCoreApplication to exist, so main calls this after creating
    // it.
    return (QCoreApplication::applicationDirPath() + "/telvane-web.ini").toStdString();
#endif
}

// A line of the terminal without echo, or of standard input when it is not one.
bool readSecret(const char* prompt, std::string& out)
{
    const bool tty = ::isatty(STDIN_FILENO);
    termios old{};
    if (tty) {
        // Prompts go to stderr, which keeps them out of redirected standard output.
        std::fprintf(stderr, "%s", prompt);
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &old);
        // Changes a copy, so that the untouched settings can be put back after the line is read.
        // TCSAFLUSH also discards input typed before the prompt.
        termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // The result is held rather than returned at once, because the echo must be restored even when
    // the input ended.
    const bool ok = bool(std::getline(std::cin, out));
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        // The user's Enter was not echoed, so the line is ended here.
        std::fprintf(stderr, "\n");
    }
    return ok;
}

// Asks twice; gives the hash, or empty after a message.
std::string askPassword()
{
    std::string a;
    std::string b;
    // Input that is not from a terminal must carry the password on two lines as well.
    if (!readSecret("パスワード: ", a) || !readSecret("もう一度: ", b)) {
        std::cerr << "telvane-web: no password given\n";
        return {};
    }
    if (a != b) {
        std::cerr << "telvane-web: the two passwords differ\n";
        return {};
    }
    if (a.size() < 8) {
        std::cerr << "telvane-web: a password needs at least 8 characters\n";
        return {};
    }
    std::string hash = HashPassword(a);
    if (hash.empty())
        std::cerr << "telvane-web: the password could not be hashed\n";
    return hash;
}

// Returns the process's exit code: 0 when done, 2 for an unusable name, 1 for other failures. A
// change is made in the loaded store first, and save() is reached only when it succeeded.
int accounts(const QStringList& args, const WebSettings& settings)
{
    if (!InitCrypto()) {
        std::cerr << "telvane-web: libsodium could not be initialised\n";
        return 1;
    }
    AccountStore store(settings.Accounts);
    std::string error;
    if (!store.load(error)) {
        std::cerr << "telvane-web: " << error << "\n";
        return 1;
    }
    // The word after an option, or empty when the option is absent or last: "--add-user anna
    // --user-id 7" gives "anna" and "7".
    auto value = [&args](const char* option) {
        const int i = args.indexOf(QString::fromLatin1(option));
        return i >= 0 && i + 1 < args.size() ? args[i + 1].toStdString() : std::string();
    };
    if (args.contains("--list-users")) {
        for (const Account& a : store.accounts())
            std::cout << a.name << (a.userId.empty() ? "" : "\t" + a.userId) << "\n";
        return 0;
    }
    std::string name = value("--add-user");
    if (name.empty())
        name = value("--remove-user");
    if (name.empty())
        name = value("--passwd");
    if (!ValidAccountName(name)) {
        std::cerr << "telvane-web: an account name is 1-32 of A-Z a-z 0-9 . _ -\n";
        return 2;
    }
    if (args.contains("--add-user")) {
        // Checked before the password is asked for, so that nobody types one twice for a name that
        // cannot be added.
        if (store.find(name)) {
            std::cerr << "telvane-web: " << name << " exists already\n";
            return 1;
        }
        const std::string hash = askPassword();
        if (hash.empty())
            return 1;
        store.add({name, hash, value("--user-id")});
    } else if (args.contains("--remove-user")) {
        if (!store.remove(name)) {
            std::cerr << "telvane-web: no account " << name << "\n";
            return 1;
        }
    } else {
        if (!store.find(name)) {
            std::cerr << "telvane-web: no account " << name << "\n";
            return 1;
        }
        const std::string hash = askPassword();
        if (hash.empty())
            return 1;
        store.setHash(name, hash);
    }
    if (!store.save(error)) {
        std::cerr << "telvane-web: " << error << "\n";
        return 1;
    }
    return 0;
}

// Loads the files compiled in as Qt resources under ":/web", keyed by request path: "app.js" is
// stored as "/app.js". Subfolders are not entered, and a file that does not open is left out.
StaticFiles staticFiles()
{
    StaticFiles files;
    const QDir dir(":/web");
    for (const QString& name : dir.entryList(QDir::Files)) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = f.readAll();
        // Stays for every ending not listed below; "icon.png" would be sent as this generic type.
        // The endings are compared case-sensitively.
        std::string type = "application/octet-stream";
        if (name.endsWith(".html"))
            type = "text/html; charset=utf-8";
        else if (name.endsWith(".js"))
            type = "text/javascript; charset=utf-8";
        else if (name.endsWith(".css"))
            type = "text/css; charset=utf-8";
        else if (name.endsWith(".svg"))
            type = "image/svg+xml";
        std::string path(1, '/');
        path += name.toStdString();
        files[path] = {type, bytes.toStdString()};
    }
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("telvane-web");
    const QStringList args = app.arguments();
    std::string ini = defaultIni();
    // A --config without a following word leaves the default path in place.
    if (const int i = args.indexOf("--config"); i >= 0 && i + 1 < args.size())
        ini = args[i + 1].toStdString();
    // This and the help come before the settings are read, so both work without a settings file.
    if (args.contains("--version")) {
        std::cout << telvane::VersionText() << "\n";
        return 0;
    }
    if (args.contains("--help") || args.contains("-h")) {
        std::cout << "usage: telvane-web [--config FILE] [--add-user NAME [--user-id ID] | "
                     "--remove-user NAME | --passwd NAME | --list-users]\n"
                     "  (default FILE: "
                  << ini << ")\n";
        return 0;
    }
    WebSettings settings;
    std::string error;
    if (!settings.read(ini, error)) {
        std::cerr << "telvane-web: " << error << "\n";
        return 1;
    }
    // The account options end the run here, before any server or desk is created.
    if (args.contains("--add-user") || args.contains("--remove-user") ||
        args.contains("--passwd") || args.contains("--list-users"))
        return accounts(args, settings);

    WebServer server(settings, staticFiles());
    WebDesk desk(ini, settings, server);
    // The desk starts before the server, so it is running by the time a browser can ask for data.
    if (!desk.start(error)) {
        std::cerr << "telvane-web: " << error << "\n";
        return 1;
    }
    // Must be set before server.start(). The call is queued to the desk's thread, and the inner
    // lambda copies the path, query and user because those references need not outlive the
    // handler's call.
    server.setDataHandler([&desk](const std::string& path,
                                  const std::map<std::string, std::string>& query,
                                  const std::string& user, DataReply reply) {
        QMetaObject::invokeMethod(
            &desk, [&desk, path, query, user, reply] { desk.request(path, query, user, reply); },
            Qt::QueuedConnection);
    });
    if (!server.start(error)) {
        std::cerr << "telvane-web: " << error << "\n";
        return 1;
    }
    // The handlers are installed only once the pipe exists, so they never write to -1. If pipe()
    // fails, SIGTERM and SIGINT keep their previous effect.
    if (::pipe(g_signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
    }
    // Writing to a connection the other side has closed then fails with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The port is asked of the server after its start, and endl flushes the line even when the
    // output is not a terminal.
    std::cout << "telvane-web: https://" << settings.Listen << ":" << server.port() << "/"
              << std::endl;
    // Blocks until quit. The server is stopped while the desk still exists, since the data handler
    // refers to it; on return the desk is destroyed before the server, in reverse order of
    // declaration.
    const int rc = app.exec();
    server.stop();
    return rc;
}
