#pragma once
// The browser desk's own accounts: one file, owned by the server's user and readable by
// it alone (0600), one account a line:
//   name TAB Argon2id hash (libsodium's encoded form) TAB staff UserID (may be empty)
// Passwords never reach the file, a log or a message; only their hashes do.
//
// Not thread-safe: the owner serialises access. Hashing runs wherever the caller calls
// it (the server runs it on its login pool, never on the I/O thread).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvane::web {

struct Account
{
    std::string name;
    std::string hash;   // crypto_pwhash_str's text
    std::string userId; // MUser.UserID for the name shown; empty: the account's name
};

// Names: 1..32 of A-Z a-z 0-9 . _ - (they travel into a file line and a cookie-free log).
bool ValidAccountName(std::string_view name);

// The Argon2id cost of every hash: a login on a 2-core server takes a fraction of a
// second and this much memory; the server runs at most kMaxHashing at once.
inline constexpr unsigned long long kHashOps = 2;
inline constexpr std::size_t kHashMemory = 32u * 1024u * 1024u;

// Initialises libsodium; false when it cannot (no entropy source).
bool InitCrypto();
// The encoded hash of a password (empty on failure: out of memory).
std::string HashPassword(std::string_view password);
// Whether the password matches the encoded hash. A hash not of this program's form
// verifies nothing.
bool VerifyPassword(const std::string& hash, std::string_view password);
// Random bytes as lowercase hex (2 * bytes characters).
std::string RandomHex(std::size_t bytes);
// Equal in time independent of where the texts differ.
bool SameSecret(std::string_view a, std::string_view b);

// Replaces the file with the text through a temporary file readable by its owner only
// (0600) and a rename. False with a message.
bool WritePrivateFile(const std::string& path, const std::string& text, std::string& error);
// SHA-256 of the text, lowercase hex.
std::string Sha256Hex(std::string_view text);

class AccountStore
{
public:
    explicit AccountStore(std::string path) : m_path(std::move(path)) {}

    const std::string& path() const { return m_path; }
    // Reads the file. A missing file is an empty store. Refused (false, with a message)
    // when the file can be read or written by others than its owner, is not owned by
    // this user, or holds a line that is not an account.
    bool load(std::string& error);
    // Writes every account through a temporary file (0600) and a rename.
    bool save(std::string& error) const;

    const std::vector<Account>& accounts() const { return m_accounts; }
    const Account* find(std::string_view name) const;
    // False when the name is taken.
    bool add(Account account);
    // False when there is no such account.
    bool remove(std::string_view name);
    bool setHash(std::string_view name, std::string hash);

private:
    std::string m_path;
    std::vector<Account> m_accounts;
};

} // namespace telvane::web
