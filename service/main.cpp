// TelvaneService ("Telvaneサービス"): the relay and call-recording daemon, run in the
// foreground by systemd (CTIService.service).
//
//   TelvaneService [--config FILE] [--event-log FILE] [--open-delay MS]
//   TelvaneService -INSTALL | /UNINSTALL [-SILENT] [--config FILE] [--unit-dir DIR]
//   TelvaneService --set-password [--config FILE]
//   TelvaneService --help | --version

#include "ServiceUnit.h"
#include "SetPassword.h"
#include "TCTIService.h"
#include "Version.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

using namespace telvane::service;

namespace {

// Asks the kernel for the running binary through /proc/self/exe, so the result is a full path even
// when the program was started by a bare name found in PATH. Only when that link cannot be read
// does it fall back to argv0, which may be relative.
std::string executablePath(const char* argv0)
{
    char buffer[PATH_MAX];
    // readlink writes no terminating zero; the string is built from the returned length n instead.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0)
        return std::string(buffer, static_cast<std::size_t>(n));
    return argv0;
}

// "/usr/bin/TelvaneService" gives "TelvaneService"; a path without a slash comes back whole.
std::string baseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// defaultConfig: the settings file read without --config.
void usage(std::ostream& out, const std::string& defaultConfig)
{
    out << "Telvaneサービス (TelvaneService): ルーターの syslog "
           "から通話を記録し、各席へ中継します。\n"
           "usage: TelvaneService [--config FILE] [--event-log FILE] [--open-delay MS]\n"
           "       TelvaneService -INSTALL|-UNINSTALL [-SILENT] [--config FILE] [--unit-dir DIR]\n"
           "       TelvaneService --set-password [--config FILE]\n"
           "  --config FILE      設定ファイル (既定: "
        << defaultConfig
        << ")\n"
           "  --event-log FILE   エラーを syslog のほかにこのファイルにも追記する\n"
           "  --open-delay MS    データベースを開くまでの待ち時間 (既定 5000)\n"
           "  -INSTALL           systemd ユニット CTIService.service を書いて有効にする\n"
           "  -UNINSTALL         そのユニットを無効にして削除する\n"
           "  -SILENT            (/SILENT も可) 完了メッセージを出さない\n"
           "  --unit-dir DIR     ユニットを書くフォルダー (既定 /etc/systemd/system)\n"
           "  --set-password     設定ファイルの [Database] Passwd を書く (端末で入力、\n"
           "                     または標準入力の 1 行目。所有者・グループ・モードはそのまま)\n"
           "  --help             この説明\n"
           "  --version          バージョン\n";
}

// Resolves a relative path against the current folder at the time of the call, without normalising
// it: "../sr.ini" given in /home/a becomes "/home/a/../sr.ini". An empty path stays empty, and if
// the current folder cannot be determined the path is returned as given.
std::string absolutePath(const std::string& path)
{
    if (path.empty() || path.front() == '/')
        return path;
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr)
        return path;
    return std::string(buffer) + "/" + path;
}

} // namespace

// Settings are layered: built-in defaults first, then environment variables, then the command
// line, each overriding the one before. After that exactly one job runs, tested in this order: set
// the password, install, uninstall, or run the daemon.
int main(int argc, char** argv)
{
    // SIGTERM and SIGINT are taken through a signalfd by the loop: block them before the
    // database client libraries start any thread, so those threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string exePath = executablePath(argv[0]);
    // Read only in the build without TELVANE_CONFIG_DIR, hence maybe_unused.
    [[maybe_unused]] const std::string exeDir = FolderOf(exePath);

    TServiceOptions options;
    options.exeName = baseName(exePath);
#ifdef TELVANE_CONFIG_DIR
    // An installed copy keeps its settings in the system's configuration folder.
    options.configPath = std::string(TELVANE_CONFIG_DIR) + "/sr.ini";
#else
    options.configPath = exeDir + "/sr.ini";
#endif
    // Copied before the options are parsed, so the help text still names the default after
    // --config has replaced configPath.
    const std::string defaultConfig = options.configPath;
    if (const char* file = std::getenv("TELVANE_EVENT_LOG"))
        options.eventLogFile = file;
    TUnitPlace place;
    // An empty variable counts as unset. Otherwise the three fields change together, just as for
    // --unit-dir below: another folder also turns useSystemctl off and empties packagedUnitDirs.
    if (const char* dir = std::getenv("TELVANE_SYSTEMD_UNIT_DIR"); dir && *dir) {
        place.unitDir = dir;
        place.useSystemctl = false;
        place.packagedUnitDirs.clear();
    }

    std::vector<std::string> rest;
    bool setPassword = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // see it again: with "--config sr.ini --help", i goes from 1 to 2 here and the loop
        // continues at 3. The value is taken even if it starts with a dash. With nothing left, the
        // process exits with 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "TelvaneService: " << argument << " needs a value\n";
                usage(std::cerr, defaultConfig);
                std::exit(2);
            }
            return argv[++i];
        };
        if (argument == "--config") {
            options.configPath = absolutePath(value());
        } else if (argument == "--event-log") {
            options.eventLogFile = value();
        } else if (argument == "--open-delay") {
            options.openDelayMs = std::atoi(value().c_str());
        } else if (argument == "--unit-dir") {
            place.unitDir = value();
            place.useSystemctl = false;
            place.packagedUnitDirs.clear();
        } else if (argument == "--help" || argument == "-h") {
            // Acts as soon as it is reached, so later arguments are not looked at and unknown ones
            // before it go unreported.
            usage(std::cout, defaultConfig);
            return 0;
        } else if (argument == "--set-password") {
            // Only noted here, so that a --config further along the line still decides which file
            // is written.
            setPassword = true;
        } else if (argument == "--version") {
            std::cout << telvane::VersionText() << '\n';
            return 0;
        } else {
            // Install switches and mistyped options both land here; ParseServiceSwitches tells
            // them apart after the loop.
            rest.push_back(argument);
        }
    }

    const TServiceSwitches switches = ParseServiceSwitches(rest);
    if (!switches.unknown.empty()) {
        // A mistyped option (--confg) would otherwise run the daemon on other settings.
        std::cerr << "TelvaneService: unknown option '" << switches.unknown.front() << "'\n";
        usage(std::cerr, defaultConfig);
        return 2;
    }
    if (setPassword) {
        // Without a password the exit code is 1 and SetPassword is not called.
        const auto password = ReadNewPassword(STDIN_FILENO, std::cerr);
        return password ? SetPassword(options.configPath, *password, std::cout, std::cerr) : 1;
    }
    if (switches.action == TServiceAction::Install)
        return InstallService(exePath, options.configPath, place, switches.silent, std::cout,
                              std::cerr);
    if (switches.action == TServiceAction::Uninstall)
        return UninstallService(exePath, place, switches.silent, std::cout, std::cerr);

    // Reached only when no other job was asked for. ServiceCreate must come before run(), because
    // it opens the sockets and starts the recorder that the loop works with.
    TCTIService service(options);
    service.ServiceCreate();
    std::cerr << "TelvaneService: Telvaneサービス started"
              << (service.listening() ? "" : " (no listener)") << std::endl;
    return service.run();
}
