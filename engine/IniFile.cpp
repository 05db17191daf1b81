/*
 * Reads and writes single entries of an INI file while keeping the text of its other lines. Each
 * read loads the file afresh and looks for the key in the first section of that name, so nothing
 * is cached between calls. A write checks its arguments, resolves a symbolic link, edits the
 * loaded text line by line and then stores it, either by renaming a finished temporary file over
 * the old one or, where a rename is impossible or would lose links or ownership, by rewriting in
 * place. Reader and writer share the same line rules, so both settle on the same entry.
 */
#include "IniFile.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telvane {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Section and key names match without regard to the case of A to Z, whatever the locale; bytes
// outside ASCII must be identical.
bool sameKey(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

// One physical line: its text without the line ending, and the ending itself
// ("\r\n", "\n", a lone "\r" as old editors and some copies write it, or empty for a last
// line without one).
struct Line
{
    std::string_view text;
    std::string_view ending;
};

// The lines are views into content, which must outlive them unchanged. Texts and endings put
// together again give content exactly: "a\r\nb" gives "a" with "\r\n" and "b" with no ending, and
// a closing line break adds no empty last line.
std::vector<Line> splitLines(std::string_view content)
{
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < content.size()) {
        const std::size_t end = content.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            lines.push_back({content.substr(pos), {}});
            break;
        }
        const std::size_t next =
            content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n' ? end + 2
                                                                                         : end + 1;
        lines.push_back({content.substr(pos, end - pos), content.substr(end, next - end)});
        pos = next;
    }
    return lines;
}

// The section name of a "[name]" line.
std::optional<std::string_view> sectionOf(std::string_view text)
{
    // Text behind the bracket is ignored, so "[ Net ] x" names the section "Net". Without a
    // closing bracket the line is no section header and can still count as an entry.
    std::string_view t = trim(text);
    if (t.empty() || t.front() != '[')
        return std::nullopt;
    std::size_t close = t.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return trim(t.substr(1, close - 1));
}

bool isComment(std::string_view text)
{
    std::string_view t = trim(text);
    return !t.empty() && (t.front() == ';' || t.front() == '#');
}

// Key and value of a "key=value" line.
struct Entry
{
    std::string_view key;
    std::string_view value;
    std::size_t equals = 0; // position of '=' in the line text
};

// The first '=' splits the line, so "a=b=c" has the key "a" and the value "b=c". A ';' behind a
// value is part of it, since only the first non-blank character makes a comment.
std::optional<Entry> entryOf(std::string_view text)
{
    if (isComment(text) || sectionOf(text))
        return std::nullopt;
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return Entry{trim(text.substr(0, eq)), trim(text.substr(eq + 1)), eq};
}

bool readWholeFile(const std::string& path, std::string& content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    content = buf.str();
    return true;
}

// The UTF-8 byte-order mark many editors put at the start: not part of the first line.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// With the mark left on, a header on the first line would not start with '[' and its section would
// be missed.
std::string_view withoutBom(std::string_view content)
{
    if (content.substr(0, kBom.size()) == kBom)
        content.remove_prefix(kBom.size());
    return content;
}

// Stops at the first matching entry, or at the next header after the section, so a repeated key or
// section further down has no effect. The value is copied out because the views end with the
// caller's text.
std::optional<std::string> lookUp(std::string_view content, std::string_view section,
                                  std::string_view key)
{
    content = withoutBom(content);
    bool inSection = false;
    bool sectionSeen = false;
    for (const Line& line : splitLines(content)) {
        if (auto name = sectionOf(line.text)) {
            if (sectionSeen && inSection)
                return std::nullopt; // only the first section of that name counts
            inSection = sameKey(*name, section);
            sectionSeen = sectionSeen || inSection;
            continue;
        }
        if (!inSection)
            continue;
        if (auto entry = entryOf(line.text); entry && sameKey(entry->key, key))
            return std::string(entry->value);
    }
    return std::nullopt;
}

// Looks in every section, and before the first header too; the key counts in any letter case, a
// commented-out line does not.
bool holdsPasswd(std::string_view content)
{
    for (const Line& line : splitLines(withoutBom(content))) {
        if (auto entry = entryOf(line.text); entry && sameKey(entry->key, "Passwd"))
            return true;
    }
    return false;
}

void setError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

// Replaces the file at target by content through a temporary file beside it.
bool replaceFile(const std::string& target, const std::string& content, mode_t mode,
                 const struct stat* old, std::string* error)
{
    std::string dir = ".";
    std::string base = target;
    if (auto slash = target.rfind('/'); slash != std::string::npos) {
        dir = slash == 0 ? "/" : target.substr(0, slash);
        base = target.substr(slash + 1);
    }
    // The temporary file sits in the target's own folder because a rename works only within one
    // file system. mkstemp fills in the X's, so the name has to be a writable, zero-terminated
    // buffer.
    std::string tmpl = dir + "/." + base + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        setError(error, "cannot create a temporary file in " + dir + ": " + std::strerror(errno));
        return false;
    }
    // The message is built before close and unlink, which may overwrite errno.
    auto fail = [&](const char* what) {
        setError(error, std::string(what) + " " + name.data() + ": " + std::strerror(errno));
        ::close(fd);
        ::unlink(name.data());
        return false;
    };
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("cannot write");
        }
        done += std::size_t(n);
    }
    if (old) {
        // Keeps the owner when root edits somebody's file; failure just leaves root's.
        [[maybe_unused]] int ignored = ::fchown(fd, old->st_uid, old->st_gid);
    }
    // Follows fchown, since a change of owner can clear the set-id bits. Until here the file has
    // mkstemp's private mode 0600.
    if (::fchmod(fd, mode) != 0)
        return fail("cannot set the mode of");
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on an empty or partial file.
    if (::fsync(fd) != 0)
        return fail("cannot flush");
    // The fail helper is not used from here on because it would close the descriptor a second
    // time.
    if (::close(fd) != 0) {
        setError(error, std::string("cannot close ") + name.data() + ": " + std::strerror(errno));
        ::unlink(name.data());
        return false;
    }
    if (::rename(name.data(), target.c_str()) != 0) {
        setError(error, "cannot replace " + target + ": " + std::strerror(errno));
        ::unlink(name.data());
        return false;
    }
    return true;
}

// Rewrites the file at target with content in place: for a file whose folder this user
// cannot write (so no temporary file can be made beside it) and for a file with more
// than one name (a rename would leave the other names on the old text). Space is
// reserved first so that a full disk fails before the old text is touched.
bool rewriteInPlace(const std::string& target, const std::string& content, const struct stat& old,
                    std::string* error)
{
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, "cannot open " + target + ": " + std::strerror(errno));
        return false;
    }
    // Takes the error code as an argument because posix_fallocate returns its error instead of
    // setting errno.
    auto fail = [&](const char* what, int code) {
        setError(error, std::string(what) + " " + target + ": " + std::strerror(code));
        ::close(fd);
        return false;
    };
    if (off_t(content.size()) > old.st_size) {
        const int code = ::posix_fallocate(fd, 0, off_t(content.size()));
        // These two codes can mean that the file system cannot reserve space; the write then goes
        // ahead without it.
        if (code != 0 && code != EOPNOTSUPP && code != EINVAL)
            return fail("cannot make room in", code);
    }
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, off_t(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("cannot write", errno);
        }
        done += std::size_t(n);
    }
    // Needed when the new text is shorter: going from 100 bytes to 80 would otherwise leave the
    // last 20 old ones behind.
    if (::ftruncate(fd, off_t(content.size())) != 0)
        return fail("cannot truncate", errno);
    if (::fsync(fd) != 0)
        return fail("cannot flush", errno);
    if (::close(fd) != 0) {
        setError(error, "cannot close " + target + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

// Reads an optional sign, then decimal digits, or hexadecimal ones behind "$" or "0x", to the end
// of the text. Leading blanks are skipped; a trailing one makes the text invalid, as does a prefix
// without digits.
std::optional<int> parseIniInteger(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < text.size() && text[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= text.size())
        return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * (hex ? 16 : 10) + std::uint64_t(digit);
        // Tested after each digit, so value stays within 32 bits before the next multiplication
        // and the 64-bit sum cannot overflow however long the text is.
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    // Hexadecimal covers all 32 bits and wraps to a signed number: "$FFFFFFFF" is -1 and
    // "-$FFFFFFFF" is 1, while the decimal 4294967295 is refused below.
    if (hex) {
        auto wrapped = std::int32_t(std::uint32_t(value));
        return negative ? int(-std::int64_t(wrapped)) : int(wrapped);
    }
    if (negative) {
        // The negative range reaches one further, so "-2147483648" is accepted and "2147483648" is
        // not.
        if (value > std::uint64_t(INT_MAX) + 1)
            return std::nullopt;
        return int(-std::int64_t(value));
    }
    if (value > std::uint64_t(INT_MAX))
        return std::nullopt;
    return int(value);
}

IniFile::IniFile(std::string path) : m_path(std::move(path)) {}

bool IniFile::exists() const
{
    struct stat st;
    return ::stat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file that cannot be opened and a missing key give the same empty result, whereas "key=" gives
// an empty string, which readString returns instead of def.
std::optional<std::string> IniFile::readStringOpt(std::string_view section,
                                                  std::string_view key) const
{
    std::string content;
    if (!readWholeFile(m_path, content))
        return std::nullopt;
    return lookUp(content, section, key);
}

std::string IniFile::readString(std::string_view section, std::string_view key,
                                std::string_view def) const
{
    if (auto v = readStringOpt(section, key))
        return *v;
    return std::string(def);
}

int IniFile::readInteger(std::string_view section, std::string_view key, int def) const
{
    if (auto v = readStringOpt(section, key)) {
        if (auto n = parseIniInteger(*v))
            return *n;
    }
    return def;
}

// Only the exact text "yes" is true; "Yes" and "1" are not.
bool IniFile::readFlag(std::string_view section, std::string_view key) const
{
    return readString(section, key) == "yes";
}

bool IniFile::writeString(std::string_view section, std::string_view key, std::string_view value,
                          std::string* error)
{
    auto hasBreak = [](std::string_view s) {
        return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
    };
    // Each of these would change how the line is read back: a section "a]b" would read as "a", and
    // so would a key "a=b". The value may hold '=', since the first one splits the line, and may
    // be empty.
    if (hasBreak(section) || hasBreak(key) || hasBreak(value) ||
        section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos ||
        trim(key).empty()) {
        setError(error, "a settings entry must fit on one line");
        return false;
    }

    // Edit the real file behind a symbolic link, so the link stays.
    std::string target = m_path;
    // realpath gives null for a file that does not exist yet, and the path is then used as given.
    // Its result comes from malloc, hence the free.
    if (char* real = ::realpath(m_path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }

    std::string content;
    struct stat old;
    bool existed = ::stat(target.c_str(), &old) == 0;
    // Going on with empty content would replace the whole file by the one new entry.
    if (existed && !readWholeFile(target, content)) {
        setError(error, "cannot read " + target + ": " + std::strerror(errno));
        return false;
    }

    // A file nobody may write (root included) is one the administrator froze: it is
    // never replaced behind their back.
    bool inPlace = false;
    if (existed) {
        // The mode bits are tested apart from access, which lets root write even a file of mode
        // 0444.
        const int denied = (old.st_mode & 0222) == 0             ? EACCES
                           : ::access(target.c_str(), W_OK) != 0 ? errno
                                                                 : 0;
        if (denied != 0) {
            setError(error, target + " is read-only (" + std::strerror(denied) + "): not changed");
            return false;
        }
        // A rename would also hand another user's file (or group's) to this one, and only
        // root can give it back: such a file is written in place too.
        inPlace = old.st_nlink > 1 || ::access(folderOf(target).c_str(), W_OK | X_OK) != 0 ||
                  (::geteuid() != 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()));
    }

    // New lines take the file's line ending: its first one, LF for a file with none.
    const std::size_t firstEnd = content.find_first_of("\r\n");
    const std::string eol = firstEnd == std::string::npos || content[firstEnd] == '\n' ? "\n"
                            : content.compare(firstEnd, 2, "\r\n") == 0                ? "\r\n"
                                                                                       : "\r";
    const std::string_view body = withoutBom(content);
    std::vector<Line> lines = splitLines(body);
    std::string out(content.substr(0, content.size() - body.size())); // the mark stays
    out.reserve(content.size() + key.size() + value.size() + section.size() + 8);
    auto emit = [&](const Line& l) {
        out.append(l.text);
        out.append(l.ending);
    };
    // Used where text may follow: a last line "a=1" without an ending would otherwise run into the
    // next as "a=1b=2".
    auto emitEnsuringEnding = [&](const Line& l) {
        out.append(l.text);
        out.append(l.ending.empty() ? std::string_view(eol) : l.ending);
    };
    const std::string newEntry = std::string(key) + "=" + std::string(value);

    std::size_t sectionLine = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (auto name = sectionOf(lines[i].text); name && sameKey(*name, section)) {
            sectionLine = i;
            break;
        }
    }

    if (sectionLine == lines.size()) {
        for (const Line& l : lines)
            emitEnsuringEnding(l);
        // Sets a blank line before the new section unless the file already ends with one or is
        // empty.
        if (!lines.empty() && !trim(lines.back().text).empty())
            out += eol;
        out += "[" + std::string(section) + "]" + eol + newEntry + eol;
    } else {
        std::size_t end = sectionLine + 1;
        while (end < lines.size() && !sectionOf(lines[end].text))
            ++end;
        std::size_t found = lines.size();
        // Starts at the header, so a section without entries gets the new one right below it.
        // Blank lines and comments do not move it: for "[a]", "x=1", "", "[b]" the new entry goes
        // after "x=1" and the blank line stays before "[b]".
        std::size_t lastEntry = sectionLine;
        for (std::size_t i = sectionLine + 1; i < end; ++i) {
            if (auto entry = entryOf(lines[i].text)) {
                lastEntry = i;
                if (sameKey(entry->key, key)) {
                    found = i;
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i == found) {
                auto entry = entryOf(lines[i].text);
                // Keeps the key's spelling and the blanks before '='; those after it go, so "Port
                // = 80" set to 90 becomes "Port =90".
                out.append(lines[i].text.substr(0, entry->equals + 1));
                out.append(value);
                out.append(lines[i].ending);
            } else if (found == lines.size() && i == lastEntry) {
                emitEnsuringEnding(lines[i]);
                out += newEntry + eol;
            } else {
                emit(lines[i]);
            }
        }
    }

    // Only a file made here is made private; an existing one keeps the mode its owner
    // gave it (sr.ini shared with the daemon's group, root:telvane 0640).
    mode_t mode = existed ? (old.st_mode & 07777) : 0644;
    if (!existed && holdsPasswd(out))
        mode = 0600;
    // A new file has no owner to restore, hence the null pointer. Its 0644 or 0600 is set exactly,
    // whatever the umask.
    if (!existed)
        return replaceFile(target, out, mode, nullptr, error);
    if (!inPlace)
        return replaceFile(target, out, mode, &old, error);
    return rewriteInPlace(target, out, old, error);
}

// The decimal text written here is a form that readInteger accepts, INT_MIN included.
bool IniFile::writeInteger(std::string_view section, std::string_view key, int value,
                           std::string* error)
{
    return writeString(section, key, std::to_string(value), error);
}

bool IniFile::writeFlag(std::string_view section, std::string_view key, bool on, std::string* error)
{
    return writeString(section, key, on ? "yes" : "no", error);
}

} // namespace telvane
