#pragma once
// The durable queue of call records that could not be written because the database was
// unreachable. One append-only file, one record per line, written and synced before the
// datagrams they came from are relayed; records leave it in arrival order once the
// database answers again. The part already written is remembered in a position file
// beside it, so a daemon stopped or killed during an outage or while draining picks up
// where it left off. A record is at most written twice, only when the daemon dies
// between a commit and the position update that follows it.
//
// Line format: kind (R, S or C), arrival time, number or charge, sender, line tag,
// separated by tabs; the bytes %, tab, CR, LF and NUL inside a field as %25 %09 %0D
// %0A %00. A last line without its line feed (a write cut short) is discarded on open.

#include "TCallRecord.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace telvane::service {

class Spool
{
public:
    static constexpr const char* kFileName = "CTIService.spool";

    explicit Spool(std::string folder);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Creates the folder when missing and opens (or creates) the file.
    bool open(std::string* error);
    bool isOpen() const { return m_fd >= 0; }
    const std::string& filePath() const { return m_filePath; }

    bool empty() const { return m_pending == 0; }
    std::size_t pending() const { return m_pending; }

    // Appends the records and syncs the file; false with a message when they could not
    // be stored (then none of them counts as stored).
    bool append(const std::vector<TCallRecord>& records, std::string* error);

    // Up to max records from the oldest on, without removing them.
    std::vector<TCallRecord> peek(std::size_t max);
    // Why the last peek gave up the records it could not read back; empty when it read all.
    const std::string& readError() const { return m_readError; }
    // Removes the records the last peek gave (after they were committed).
    bool consumePeeked(std::string* error);

    static std::string encode(const TCallRecord& record);
    static bool decode(const std::string& line, TCallRecord* record);

private:
    bool savePosition(std::string* error);

    std::string m_folder;
    std::string m_filePath;
    std::string m_positionPath;
    int m_fd = -1;
    off_t m_size = 0;       // bytes in the file
    off_t m_readOffset = 0; // first byte not yet written to the database
    off_t m_peekEnd = 0;    // end of the records of the last peek
    std::size_t m_peekCount = 0;
    std::size_t m_pending = 0;
    std::string m_readError;
};

} // namespace telvane::service
