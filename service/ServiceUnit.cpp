#include "ServiceUnit.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>

namespace telvane::service {
namespace {

// Only a is upper-cased, so b must be given in upper case. The equal lengths let one index serve
// both.
bool sameWord(const std::string& a, const char* b)
{
    if (a.size() != std::strlen(b))
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i]))
            return false;
    }
    return true;
}

// Gives the same results as FolderOf in ServiceSettings.cpp; keep the two in step, so that the
// unit's working directory stays the folder the daemon takes for that of sr.ini.
std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// systemd's quoting of one word of ExecStart=: C-style escapes inside double quotes,
// "%" doubled (specifiers) and "$" doubled (variable expansion).
std::string execWord(const std::string& word)
{
    std::string out = "\"";
    for (const char c : word) {
        // The argument 5%$x becomes "5%%$$x"; a quote or backslash gets a backslash in front
        // instead.
        if (c == '"' || c == '\\')
            out.push_back('\\');
        else if (c == '%' || c == '$')
            out.push_back(c);
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// WorkingDirectory= takes the rest of the line as the path, unquoted; only the
// specifier character needs doubling.
std::string pathSetting(const std::string& path)
{
    std::string out;
    for (const char c : path) {
        out.push_back(c);
        if (c == '%')
            out.push_back('%');
    }
    return out;
}

// Returns the child's pid, or -1 when fork failed. The caller has to reap the child through
// waitSucceeded. A negative stdoutFd leaves the child on the parent's standard output.
pid_t spawnSystemctl(std::initializer_list<const char*> arguments, int stdoutFd)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (stdoutFd >= 0)
            ::dup2(stdoutFd, STDOUT_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("systemctl"));
        for (const char* a : arguments)
            argv.push_back(const_cast<char*>(a));
        // execvp needs the closing null and returns only on failure. _exit then ends the child
        // without flushing stream buffers copied from the parent, and waitSucceeded sees 127 as a
        // failure.
        argv.push_back(nullptr);
        ::execvp("systemctl", argv.data());
        ::_exit(127);
    }
    return pid;
}

// A child killed by a signal counts as failed, whatever its status bits. EINTR only means waiting
// again; returning there would leave the child unreaped.
bool waitSucceeded(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs systemctl with the arguments; its own messages go to the terminal.
bool systemctl(std::initializer_list<const char*> arguments, std::ostream& err)
{
    const pid_t pid = spawnSystemctl(arguments, -1);
    if (pid < 0) {
        err << "systemctl: " << std::strerror(errno) << '\n';
        return false;
    }
    return waitSucceeded(pid);
}

// systemctl's standard output without the final line break; nullopt when it failed.
std::optional<std::string> systemctlOutput(std::initializer_list<const char*> arguments)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    // The parent closes its write end before reading, because read reports the end only once no
    // writer is left. Output is drained before the wait, so a child that fills the pipe cannot
    // block for good. After a failed fork the loop ends at once.
    const pid_t pid = spawnSystemctl(arguments, fds[1]);
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, std::size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fds[0]);
    // pid is tested first: waitpid(-1) would wait for any child of the process.
    if (pid < 0 || !waitSucceeded(pid))
        return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string unitPath(const TUnitPlace& place)
{
    return place.unitDir + "/" + kUnitName;
}

// The package's unit file, or empty when no package installed one.
std::string packagedUnit(const TUnitPlace& place)
{
    for (const std::string& dir : place.packagedUnitDirs) {
        const std::string path = dir + "/" + kUnitName;
        if (::access(path.c_str(), F_OK) == 0)
            return path;
    }
    return {};
}

} // namespace

TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& arguments)
{
    TServiceSwitches switches;
    for (const std::string& argument : arguments) {
        // One leading '-' or '/' is dropped. An argument without it leaves word empty and ends up
        // in unknown, as does "--install", which becomes "-install".
        const std::string word = argument.size() >= 2 && (argument[0] == '-' || argument[0] == '/')
                                     ? argument.substr(1)
                                     : std::string();
        // The last action given wins: "/install -uninstall" uninstalls.
        if (sameWord(word, "INSTALL"))
            switches.action = TServiceAction::Install;
        else if (sameWord(word, "UNINSTALL"))
            switches.action = TServiceAction::Uninstall;
        else if (sameWord(word, "SILENT"))
            switches.silent = true;
        else
            switches.unknown.push_back(argument);
    }
    return switches;
}

bool SystemdIsRunning()
{
    // The same test as sd_booted: the folder exists when systemd is the running init, not when it
    // is merely installed.
    return ::access("/run/systemd/system", F_OK) == 0;
}

std::string ServiceUnitText(const std::string& exePath, const std::string& configPath)
{
    const std::string user = kServiceUser;
    std::string text;
    text += "[Unit]\n";
    text += "Description=TelvaneService\n";
    text += "Documentation=man:TelvaneService(8)\n";
    text += "Wants=network-online.target\n";
    text += "After=network-online.target mariadb.service firebird3.0.service\n";
    text += "\n";
    text += "[Service]\n";
    text += "Type=simple\n";
    text += "User=" + user + "\n";
    text += "Group=" + user + "\n";
    // Relative paths in sr.ini (a database file, SpoolDir) mean the folder of sr.ini.
    text += "WorkingDirectory=" + pathSetting(folderOf(configPath)) + "\n";
    text += "ExecStart=" + execWord(exePath) + " --config " + execWord(configPath) + "\n";
    // The daemon's own lines (stderr) under the same name as its event log.
    text += "SyslogIdentifier=CTIService\n";
    text += "Restart=on-failure\n";
    text += "RestartSec=5\n";
    // Settings that relay to the daemon's own listener: a restart would not mend them.
    text += "RestartPreventExitStatus=78\n";
    // The router sends to port 514: that is all of root's power the daemon keeps.
    text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    text += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
    text += "NoNewPrivileges=yes\n";
    text += "StateDirectory=" + std::string(kStateDirName) + "\n";
    text += "StateDirectoryMode=0750\n";
    // An embedded Firebird database and its lock folder may lie anywhere an office puts
    // them and are shared with the desks (no private /tmp, no read-only /home);
    // everything else of the system stays out of reach.
    text += "ProtectSystem=full\n";
    text += "PrivateDevices=yes\n";
    text += "ProtectKernelTunables=yes\n";
    text += "ProtectKernelModules=yes\n";
    text += "ProtectKernelLogs=yes\n";
    text += "ProtectControlGroups=yes\n";
    text += "ProtectClock=yes\n";
    text += "ProtectHostname=yes\n";
    text += "RestrictNamespaces=yes\n";
    text += "RestrictRealtime=yes\n";
    text += "RestrictSUIDSGID=yes\n";
    text += "LockPersonality=yes\n";
    text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
    text += "SystemCallArchitectures=native\n";
    // Every system call the daemon makes on both engines is in @system-service (traced:
    // tests/service/syscall-filter-check); what is outside, Firebird's hand-over of its
    // lock files to the firebird group, is refused with EPERM as the kernel already does.
    text += "SystemCallFilter=@system-service\n";
    text += "SystemCallFilter=~@privileged @resources\n";
    text += "SystemCallErrorNumber=EPERM\n";
    text += "MemoryDenyWriteExecute=yes\n";
    text += "PrivateMounts=yes\n";
    text += "ProtectProc=invisible\n";
    // Spool and lock files are the daemon's and its group's (the desks sharing an embedded
    // database are members), nobody else's.
    text += "UMask=0007\n";
    text += "\n";
    text += "[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

std::string ManualStateDirCommand()
{
    const std::string user = kServiceUser;
    // Does by hand what StateDirectory= does in the unit, so owner, mode and path must match it.
    // It has to run before ManualStartCommand, as root.
    return "install -d -o " + user + " -g " + user + " -m 0750 /var/lib/" + kStateDirName;
}

std::string ManualStartCommand(const std::string& exePath, const std::string& configPath)
{
    // cd replaces WorkingDirectory=, and the variable leads DefaultSpoolDir to the unit's own
    // state folder. configPath should be absolute, as a relative one would be looked up after the
    // cd.
    return "cd " + ShellQuoted(folderOf(configPath)) + " && STATE_DIRECTORY=/var/lib/" +
           kStateDirName + " " + kManualDropCommand + " " + ShellQuoted(exePath) + " --config " +
           ShellQuoted(configPath);
}

std::string UnitPathProblem(const std::string& path)
{
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\'' || c == '"' || c == '\\')
            return std::string("systemd はパスに ") + c + " を含むプログラムを起動しません";
        // Bytes from 0x80 up pass, so UTF-8 paths are accepted. An empty result means no problem.
        if (b < 0x20 || b == 0x7F)
            return "systemd は制御文字を含むパスのプログラムを起動しません";
    }
    return {};
}

std::string ShellQuoted(const std::string& word)
{
    std::string out = "'";
    for (const char c : word) {
        // Single quotes cannot hold a single quote, so it closes the string, adds an escaped quote
        // and reopens: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

int InstallService(const std::string& exePath, const std::string& configPath,
                   const TUnitPlace& place, bool silent, std::ostream& out, std::ostream& err)
{
    const std::string path = unitPath(place);
    if (const std::string packaged = packagedUnit(place); !packaged.empty()) {
        const bool managed = place.useSystemctl && SystemdIsRunning();
        if (managed && !systemctl({"enable", kUnitName}, err)) {
            err << "CTIService: systemctl could not enable " << packaged << '\n';
            return 1;
        }
        if (!silent) {
            out << "パッケージのユニットを使います (書き込みません): " << packaged << '\n';
            if (managed)
                out << "起動時に開始します。今すぐ開始するには: systemctl start " << kUnitName
                    << '\n';
            else
                out << "systemd が動いていません。有効にするには systemd のもとで: systemctl "
                       "enable --now "
                    << kUnitName << '\n';
        }
        return 0;
    }
    for (const std::string* p : {&exePath, &configPath}) {
        // The configuration path is a quoted argument, where only a line break would
        // break the unit; the program path must pass systemd's stricter check.
        const std::string problem = p == &exePath ? UnitPathProblem(*p)
                                                  : (p->find_first_of("\r\n") != std::string::npos
                                                         ? "改行を含むパスはユニットに書けません"
                                                         : std::string());
        if (!problem.empty()) {
            err << "CTIService: インストールできません: " << problem << ": " << *p << '\n';
            return 1;
        }
    }
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << ServiceUnitText(exePath, configPath);
        file.close();
        if (!file) {
            err << "CTIService: cannot write " << path << ": " << std::strerror(errno) << '\n';
            ::unlink(temporary.c_str());
            return 1;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        err << "CTIService: cannot write " << path << ": " << std::strerror(errno) << '\n';
        ::unlink(temporary.c_str());
        return 1;
    }
    const bool managed = place.useSystemctl && SystemdIsRunning();
    if (managed) {
        if (!systemctl({"daemon-reload"}, err)) {
            err << "CTIService: " << path << " written, but systemctl daemon-reload failed\n";
            return 1;
        }
        const std::optional<std::string> state =
            systemctlOutput({"show", "--property=LoadState", "--value", kUnitName});
        if (!state || *state != "loaded") {
            err << "CTIService: systemd がユニットを読み込めませんでした ("
                << (state ? *state : std::string("systemctl show failed"))
                << ")。削除しました: " << path << '\n';
            ::unlink(path.c_str());
            systemctl({"daemon-reload"}, err);
            return 1;
        }
        if (!systemctl({"enable", kUnitName}, err)) {
            err << "CTIService: " << path << " written, but systemctl could not enable it\n";
            return 1;
        }
    }
    if (!silent) {
        out << "サービス CTIService (TelvaneService) をインストールしました: " << path << '\n';
        if (::getpwnam(kServiceUser) == nullptr)
            out << "ユーザー " << kServiceUser << " がありません。作成するには: useradd --system"
                << " --home-dir /var/lib/" << kStateDirName
                << " --no-create-home --shell /usr/sbin/nologin " << kServiceUser << '\n';
        if (managed)
            out << "起動時に開始します。今すぐ開始するには: systemctl start " << kUnitName << '\n';
        else
            out << "systemd が動いていません。手動で起動するには "
                   "(root のシェルで。ユニットと同じく "
                << kServiceUser << " として、ポート 514 を開く権限だけで動きます):\n  "
                << ManualStateDirCommand() << "\n  " << ManualStartCommand(exePath, configPath)
                << '\n';
    }
    return 0;
}

int UninstallService(const std::string& exePath, const TUnitPlace& place, bool silent,
                     std::ostream& out, std::ostream& err)
{
    const std::string path = unitPath(place);
    const bool managed = place.useSystemctl && SystemdIsRunning();
    if (managed)
        systemctl({"disable", "--now", kUnitName}, err);
    // The package's unit is the package's to remove; a copy in /etc would still be ours.
    if (!packagedUnit(place).empty() && ::access(path.c_str(), F_OK) != 0) {
        if (!silent)
            out << "サービス CTIService (TelvaneService) を無効にしました (ユニットはパッケージ"
                   "のものです)\n";
        return 0;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        err << "CTIService: cannot remove " << path << ": " << std::strerror(errno) << '\n';
        return 1;
    }
    if (managed)
        systemctl({"daemon-reload"}, err);
    if (!silent) {
        out << "サービス CTIService (TelvaneService) をアンインストールしました: " << path << '\n';
        if (!managed)
            out << "systemd が動いていません。手動で起動したデーモンは SIGTERM で停止します ("
                << ShellQuoted(exePath) << ")\n";
    }
    return 0;
}

} // namespace telvane::service
