#pragma once
// The scrambled password text of the `Passwd` key in sr.ini and tsyslog.ini: every byte
// of the password XOR a one-byte key, written as four decimal digits (0000..0255).
//
// This is obfuscation, not protection: anyone with the file and the key gets the
// password back. The settings files that hold it are therefore written readable by
// their owner only (IniFile). The key has a built-in default so that files written by
// either program read in the other; an installation may choose its own key with
// [Database] PasswdKey (an integer, low byte used) in both sr.ini and tsyslog.ini.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace telvane {

class IniFile;

constexpr std::uint8_t kDefaultPasswdKey = 0x5A;

// A group of the scrambled text that is not a decimal number. The message reads like
// the conversion error the programs have always reported ("'12a4' is not a valid
// integer value").
class ConversionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

std::string EncodePasswd(std::string_view plain, std::uint8_t key = kDefaultPasswdKey);

// Groups of four characters, Len div 4 of them; one to three characters left over are
// ignored. Throws ConversionError for a group that is not a decimal number.
std::string DecodePasswd(std::string_view text, std::uint8_t key = kDefaultPasswdKey);

// The same without throwing: nullopt and the conversion error's message.
std::optional<std::string> TryDecodePasswd(std::string_view text, std::string* error = nullptr,
                                           std::uint8_t key = kDefaultPasswdKey);

// [Database] PasswdKey of a settings file, kDefaultPasswdKey when absent or not a number.
std::uint8_t PasswdKeyFromIni(const IniFile& ini);

// Before a password is written into an existing settings file that others than its
// owner and group may read: the file is given privateMode (and, run as root with a
// group name, owner root and that group). The file a symbolic link points to is the one
// checked, as IniFile writes it. ok false with error (Japanese) when it cannot be
// mended, nothing is to be written then; notice (Japanese) says what was changed.
struct PasswdFileCheck
{
    bool ok = true;
    std::string notice;
    std::string error;
};
PasswdFileCheck ProtectPasswdFile(const std::string& path, unsigned privateMode,
                                  const char* rootGroup = nullptr);

} // namespace telvane
