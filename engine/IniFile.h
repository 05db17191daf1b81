#pragma once
// Settings files (sr.ini, tsyslog.ini, the extract history files) with the semantics of
// the Windows profile API, which both programs were written against:
//  - sections and keys are matched without regard to ASCII letter case; the first
//    section and the first key of that name win;
//  - every read goes to the file (no in-memory copy), every write reaches the file at
//    once and keeps every other line, comment and line ending exactly as it was;
//  - values are raw bytes (Shift_JIS on the office machines): nothing is re-encoded.
//    Blanks and tabs around a value are not part of it. A UTF-8 byte-order mark at the
//    start of the file (as many editors write one) is not part of the first line;
//    writes keep it.
//
// A write replaces the file through a temporary file in the same folder and a rename,
// so a reader never sees half a file. Two cases are written in place instead: a file in
// a folder this user cannot write (tsyslog.ini beside a program installed by root, made
// writable for the desk's users) and a file with more than one hard link (a rename would
// part it from its other names). A symbolic link stays a link: the file it points to is
// written. A file without any write permission, or one this user may not write, is
// never changed: the write fails with a message. An existing file keeps its owner,
// group and permission bits (another user's file is written in place); a file this write
// creates is readable by its owner only when it holds a `Passwd` key (in any section).
// No Qt here: the daemon links this.

#include <optional>
#include <string>
#include <string_view>

namespace telvane {

// Integer conversion of a settings value, as the Delphi StrToIntDef the settings were
// written for: optional blanks, optional sign, then decimal digits or a hexadecimal
// number introduced by "$", "0x" or "0X". Hexadecimal up to $FFFFFFFF wraps into the
// 32-bit range (colour values are written that way). Anything else - trailing garbage,
// an empty text, a decimal number out of range - gives nullopt.
std::optional<int> parseIniInteger(std::string_view text);

class IniFile
{
public:
    explicit IniFile(std::string path);

    const std::string& path() const { return m_path; }
    bool exists() const;

    // The value, or def when the file, the section or the key is absent. A key present
    // with an empty value reads as empty text.
    std::string readString(std::string_view section, std::string_view key,
                           std::string_view def = {}) const;
    std::optional<std::string> readStringOpt(std::string_view section, std::string_view key) const;
    // def when absent or not a number (parseIniInteger).
    int readInteger(std::string_view section, std::string_view key, int def) const;
    // On only for the exact word "yes" (case-sensitive).
    bool readFlag(std::string_view section, std::string_view key) const;

    // Sets the value, creating the section (at the end of the file) and the key (after
    // the last entry of its section) when missing. Fails, with a message, when the file
    // cannot be written or when the section, key or value could not be stored as one
    // line (a line break, a key holding '=' or a section holding ']').
    bool writeString(std::string_view section, std::string_view key, std::string_view value,
                     std::string* error = nullptr);
    bool writeInteger(std::string_view section, std::string_view key, int value,
                      std::string* error = nullptr);
    bool writeFlag(std::string_view section, std::string_view key, bool on,
                   std::string* error = nullptr);

private:
    std::string m_path;
};

} // namespace telvane
