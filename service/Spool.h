#pragma once
// The durable queue of call records that could not be written to the database in time.
// One append-only file, one record per line, written and synced before the datagrams they
// came from are relayed; records leave it in arrival order once the database answers
// again. The part already written is remembered in a position file beside it, so a daemon
// stopped or killed during an outage or while draining picks up where it left off. The
// position names the file's first line too and is removed before the file is emptied: it
// never applies to a content it was not saved for.
//
// Exactly once: each record carries the id of the batch it was handed over in; the
// recorder writes a batch's rows and its id in one transaction and skips a spooled batch
// whose id the database already holds. peek() therefore never splits a batch, and a
// crash anywhere between a commit and the position update doubles nothing.
//
// When the file cannot take records (disk full, an unusable folder), they are kept in
// memory behind the file's records, at most kMaxMemoryRecords of them; past that, new
// records are lost and counted (the count is reported when the file or the database
// takes the memory's records, whichever comes first). The file is tried again (reopened
// when needed) at most once a second, on append or retry(); each change of that state is
// reported once, not each record.
//
// Records are read back within the columns' widths; a line that does not decode (a
// damaged file) goes to the rejects file beside the spool and the drain moves on. The
// recorder puts rows there that the database refuses for their own values (reject()).
//
// Line format: kind (R, S or C), arrival time, number or charge, sender, line tag, batch
// id and, when the line named one, the call's channel, separated by tabs; the bytes %,
// tab, CR, LF and NUL inside a field as %25 %09 %0D %0A %00. Lines of five fields (no
// batch id) are read as well. A last line without its
// line feed (a write cut short) is discarded on open.
//
// Thread-safe: the loop appends while the recorder reads and consumes.

#include "TCallRecord.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace telvane::service {

class Spool
{
public:
    static constexpr const char* kFileName = "CTIService.spool";
    static constexpr const char* kRejectsName = "CTIService.rejects";
    static constexpr std::size_t kMaxMemoryRecords = 100000;
    static constexpr std::size_t kMaxLine = 4096; // a longer line is damaged

    // report: one event-log entry per change of the spool's state.
    explicit Spool(std::string folder, std::function<void(const std::string&)> report = {});
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Creates the folder when missing and opens (or creates) the file.
    bool open(std::string* error);
    bool isOpen() const;
    const std::string& filePath() const { return m_filePath; }
    std::string rejectsPath() const { return m_folder + "/" + kRejectsName; }

    bool empty() const;
    std::size_t pending() const; // in the file and in memory

    // Appends the records and syncs the file. When the file cannot take them they are
    // kept in memory (bounded) and this gives false with the reason.
    bool append(const std::vector<TCallRecord>& records, std::string* error = nullptr);

    // Tries an unusable file again (at most once a second): reopens it, then moves the
    // records kept in memory into it. The recorder calls it whenever it comes by, so that
    // they reach the file without waiting for the next append.
    void retry();
    // True while a spool that could not be opened at start is still unread, and not too
    // many newer records wait behind it (half of kMaxMemoryRecords): its calls, and their
    // charges, come before the newer ones.
    bool holdsBack() const;

    // From the oldest on, at least max records (fewer at the end) and never part of a
    // batch, without removing them.
    std::vector<TCallRecord> peek(std::size_t max);
    // Removes the records the last peek gave (after they were committed); lines that did
    // not decode go to the rejects file.
    bool consumePeeked(std::string* error);

    // Records the database refused for their own values, with the engine's message.
    void reject(const std::vector<TCallRecord>& records, const std::string& reason);

    static std::string encode(const TCallRecord& record);
    static bool decode(const std::string& line, TCallRecord* record);

private:
    bool openLocked(std::string* error);
    bool writeFileLocked(const std::vector<TCallRecord>& records, std::string* error);
    bool recoverLocked(const std::vector<TCallRecord>& records, std::string* reason);
    bool savePosition(std::string* error);
    void appendRejects(const std::string& text);
    void report(const std::string& text);

    mutable std::mutex m_mutex;
    std::function<void(const std::string&)> m_report;
    std::string m_folder;
    std::string m_filePath;
    std::string m_positionPath;
    int m_fd = -1;
    off_t m_size = 0;       // bytes in the file
    off_t m_readOffset = 0; // first byte not yet written to the database
    off_t m_peekEnd = 0;    // end of the records of the last peek
    std::size_t m_peekCount = 0;
    std::size_t m_pending = 0;             // in the file
    std::uint64_t m_headHash = 0;          // the file's first line, saved with the position
    std::vector<std::string> m_unreadable; // lines of the last peek that did not decode

    std::deque<TCallRecord> m_memory; // after the file's records
    std::size_t m_peekMemory = 0;     // of them in the last peek
    std::size_t m_lost = 0;           // past kMaxMemoryRecords in this bad period
    bool m_failing = false;           // the file did not take records
    std::int64_t m_nextTryMs = 0;
    bool m_consumeFailing = false;
    bool m_unread = false;      // the file could not be opened at start and is not read yet
    bool m_holdGivenUp = false; // too many records waited behind the unread file
};

// Batch ids are unique also across daemons that share one database (one per router of
// the office, or of branch offices): an id is the wall clock in nanoseconds with its low
// 16 bits replaced by the daemon's own number, and strictly increasing within the daemon
// (one id per 65.5 µs at least; faster reads take the next slot). Ids thus still follow
// the clock, which the pruning of old batch markers relies on.
inline constexpr std::uint64_t kDaemonIdBits = 16;
std::uint64_t NextBatchId(std::uint64_t last, std::int64_t nowNs, std::uint16_t daemonId);

// The daemon's number, drawn at random once and kept in the file kDaemonIdName in the
// spool's folder (beside the spool, whose batch ids it belongs to). A file that cannot be
// read or written gives a number drawn for this run and the reason in *error.
inline constexpr const char* kDaemonIdName = "daemon-id";
std::uint16_t DaemonId(const std::string& folder, std::string* error);

} // namespace telvane::service
