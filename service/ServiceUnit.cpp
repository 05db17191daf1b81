#include "ServiceUnit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>

namespace telvane::service {
namespace {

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

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// systemd's quoting of one word of ExecStart=.
std::string quoted(const std::string& word)
{
    std::string out = "\"";
    for (const char c : word) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        if (c == '%') {
            out.append("%%");
            continue;
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Runs systemctl with the arguments; its own messages go to the terminal.
bool systemctl(std::initializer_list<const char*> arguments, std::ostream& err)
{
    const pid_t pid = ::fork();
    if (pid < 0) {
        err << "systemctl: " << std::strerror(errno) << '\n';
        return false;
    }
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("systemctl"));
        for (const char* a : arguments)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        ::execvp("systemctl", argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string unitPath(const TUnitPlace& place)
{
    return place.unitDir + "/" + kUnitName;
}

} // namespace

TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& arguments)
{
    TServiceSwitches switches;
    for (const std::string& argument : arguments) {
        if (argument.size() < 2 || (argument[0] != '-' && argument[0] != '/'))
            continue;
        const std::string word = argument.substr(1);
        if (sameWord(word, "INSTALL"))
            switches.action = TServiceAction::Install;
        else if (sameWord(word, "UNINSTALL"))
            switches.action = TServiceAction::Uninstall;
        else if (sameWord(word, "SILENT"))
            switches.silent = true;
    }
    return switches;
}

bool SystemdIsRunning()
{
    return ::access("/run/systemd/system", F_OK) == 0;
}

std::string ServiceUnitText(const std::string& exePath)
{
    std::string text;
    text += "[Unit]\n";
    text += "Description=TelvaneService\n";
    text += "Wants=network-online.target\n";
    text += "After=network-online.target mariadb.service firebird3.0.service\n";
    text += "\n";
    text += "[Service]\n";
    text += "Type=simple\n";
    // WorkingDirectory= takes the rest of the line as the path, unquoted; only the
    // specifier character needs doubling.
    std::string folder;
    for (const char c : folderOf(exePath)) {
        folder.push_back(c);
        if (c == '%')
            folder.push_back('%');
    }
    text += "WorkingDirectory=" + folder + "\n";
    text += "ExecStart=" + quoted(exePath) + "\n";
    text += "Restart=on-failure\n";
    text += "RestartSec=5\n";
    text += "\n";
    text += "[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

int InstallService(const std::string& exePath, const TUnitPlace& place, bool silent,
                   std::ostream& out, std::ostream& err)
{
    const std::string path = unitPath(place);
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << ServiceUnitText(exePath);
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
        if (!systemctl({"daemon-reload"}, err) || !systemctl({"enable", kUnitName}, err)) {
            err << "CTIService: " << path << " written, but systemctl could not enable it\n";
            return 1;
        }
    }
    if (!silent) {
        out << "サービス CTIService (TelvaneService) をインストールしました: " << path << '\n';
        if (managed)
            out << "起動時に開始します。今すぐ開始するには: systemctl start " << kUnitName << '\n';
        else
            out << "systemd が動いていません。手動で起動するには: cd " << quoted(folderOf(exePath))
                << " && " << quoted(exePath) << '\n';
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
                << exePath << ")\n";
    }
    return 0;
}

} // namespace telvane::service
