#pragma once
// Registration of the daemon with systemd, standing in for the service control manager:
// the switches INSTALL and UNINSTALL (with a leading "-" or "/", any letter case) write or
// remove the unit CTIService.service and enable or disable it; SILENT suppresses the
// confirmation. Where systemd is not running the unit file is still written or removed,
// and the confirmation says how to start the daemon by hand.

#include <iosfwd>
#include <iterator>
#include <string>
#include <vector>

namespace telvane::service {

enum class TServiceAction
{
    Run,
    Install,
    Uninstall
};

struct TServiceSwitches
{
    TServiceAction action = TServiceAction::Run;
    bool silent = false;
    std::vector<std::string> unknown; // arguments that are none of the switches
};

// Reads the switches among the arguments (argument 0 excluded); the rest are listed in
// unknown. The last of INSTALL / UNINSTALL wins.
TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& arguments);

constexpr const char* kUnitName = "CTIService.service";
constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

// The unprivileged system user the unit runs the daemon as (made by the Debian package;
// -INSTALL says how to make it when it is missing).
constexpr const char* kServiceUser = "telvane";
// The unit's state folder (/var/lib/telvane): where the spool belongs (sr.ini SpoolDir).
constexpr const char* kStateDirName = "telvane";

// The unit file's text for the executable at exePath reading configPath: the daemon as
// kServiceUser with only the capability to bind ports below 1024, a state folder,
// restarted on failure, and the sandboxing that leaves it free to write an embedded
// Firebird database anywhere outside /usr, /boot and /etc.
std::string ServiceUnitText(const std::string& exePath, const std::string& configPath);

// Without systemd: the shell commands that do by hand what the unit does. The state
// folder for the spool, made as root; then the daemon started from root's shell as
// kServiceUser with only the capability to bind port 514, no new privileges, the folder
// of sr.ini as its working directory and STATE_DIRECTORY set as systemd sets it.
inline constexpr const char* kManualDropCommand =
    "setpriv --reuid=telvane --regid=telvane --init-groups --inh-caps=-all,+net_bind_service "
    "--ambient-caps=-all,+net_bind_service --bounding-set=-all,+net_bind_service "
    "--no-new-privs";
std::string ManualStateDirCommand();
std::string ManualStartCommand(const std::string& exePath, const std::string& configPath);

// Why systemd would refuse ExecStart= for this path (its "special characters": quotes,
// backslash, control bytes), or empty when it takes it.
std::string UnitPathProblem(const std::string& path);

// The path quoted for a POSIX shell, run as written: 'it'\''s'.
std::string ShellQuoted(const std::string& word);

// Where the Debian package puts its unit (/lib is /usr/lib on a merged system).
inline constexpr const char* kPackagedUnitDirs[] = {"/lib/systemd/system",
                                                    "/usr/lib/systemd/system"};

struct TUnitPlace
{
    std::string unitDir = kDefaultUnitDir;
    // Folders of a packaged unit: when one holds CTIService.service, -INSTALL enables
    // that one and writes no copy into unitDir (a copy there would shadow the package's
    // and survive its purge); -UNINSTALL disables it and leaves the file to the package.
    // Empty when a folder is given for packaging or tests.
    std::vector<std::string> packagedUnitDirs{std::begin(kPackagedUnitDirs),
                                              std::end(kPackagedUnitDirs)};
    // systemctl is only asked when systemd runs and the unit lives in its own folder
    // (a folder given for packaging or tests is not one systemd reads).
    bool useSystemctl = true;
};

// Exit codes: 0 done, 1 failed (the reason on err). A unit systemd would reject is not
// written; one that systemd does not load after writing is removed again.
int InstallService(const std::string& exePath, const std::string& configPath,
                   const TUnitPlace& place, bool silent, std::ostream& out, std::ostream& err);
int UninstallService(const std::string& exePath, const TUnitPlace& place, bool silent,
                     std::ostream& out, std::ostream& err);

bool SystemdIsRunning();

} // namespace telvane::service
