#pragma once
// The hand-over between the receive-and-relay loop (TCTIService) and the recorder thread
// (Recorder): the one place where the two threads meet.
//
// The loop hands over each read's call records as one batch and relays that read's lines
// once the recorder reports the batch finished: committed to the database, or synced to
// the spool. The loop never waits for the recorder longer than its bound (RecordWait):
// then it abandons the batches still open, which are appended to the spool right here,
// and relays. From then on new batches go straight to the spool until the recorder has
// written the spool out; the database thus receives every call in arrival order.
//
// A batch abandoned while the recorder was writing it may reach the database twice: by
// the recorder's late commit and from the spool. Every batch therefore carries a unique
// id that the recorder stores in the same transaction as the batch's rows (TSyslogBatch);
// the spool's drain skips a batch whose id is there. So each call is written once.
//
// Bounded: at most kMaxQueuedRecords records wait for the recorder; past that the loop
// routes batches to the spool as if the recorder had not answered in time.

#include "Spool.h"
#include "TCallRecord.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace telvane::service {

struct TRecordBatch
{
    std::uint64_t id = 0; // unique over the daemon's runs; every record carries it too
    std::vector<TCallRecord> records;
};
using BatchPtr = std::shared_ptr<const TRecordBatch>;

class RecordHandOver
{
public:
    static constexpr std::size_t kMaxQueuedRecords = 200000;

    enum class Route
    {
        Queued,  // the recorder will finish it; wait for takeFinished()
        Spooled, // stored in the spool (or its memory tail): relay now
    };

    explicit RecordHandOver(Spool& spool);
    ~RecordHandOver();
    RecordHandOver(const RecordHandOver&) = delete;
    RecordHandOver& operator=(const RecordHandOver&) = delete;

    // Readable (poll) when the recorder has finished batches.
    int wakeFd() const { return m_wakeFd; }

    // --- the loop ---
    Route submit(BatchPtr batch);
    // Ids of the batches finished since the last call.
    std::vector<std::uint64_t> takeFinished();
    // Gives up waiting: every batch not finished yet is spooled and counts as finished;
    // later batches go to the spool until the recorder has emptied it. True when it
    // started a spooling period (the caller reports it once).
    bool abandon();

    // --- the recorder ---
    // Waits up to timeoutMs for queued batches or stop(); false when stopping.
    bool waitForWork(int timeoutMs);
    // Moves up to about maxRecords queued records (whole batches) into the recorder's hands.
    std::vector<BatchPtr> take(std::size_t maxRecords);
    // The batches are committed.
    void finished(const std::vector<BatchPtr>& batches);
    // The database is gone: the batches in the recorder's hands and all queued ones go to
    // the spool (those the loop spooled already are left alone) and count as finished.
    void spoolAll();
    bool spooling() const;
    // Ends the spooling period when the spool is empty; true when it ended.
    bool leaveSpooling();
    void stop();
    bool stopping() const;

    // The recorder is inside a database call (a statement, a commit, a connect) since
    // sinceMs (monotonic), or -1 when it waits for work: a database that is slow to take
    // a burst still answers each call, one that hangs does not.
    void databaseCall(std::int64_t sinceMs) { m_callSinceMs.store(sinceMs); }
    std::int64_t databaseCallSince() const { return m_callSinceMs.load(); }

    // --- both: the outage that the event log reports once at its start and end ---
    bool markOutage();    // true when it starts an outage
    bool markRecovered(); // true when it ends one

private:
    void spoolOpenLocked();
    void notifyLoop();

    Spool& m_spool;
    int m_wakeFd = -1;
    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<BatchPtr> m_queue;
    std::size_t m_queuedRecords = 0;
    std::vector<BatchPtr> m_taken; // in the recorder's hands, not finished, not spooled
    std::vector<std::uint64_t> m_finished;
    bool m_spooling = true; // until the database is open and the spool written out
    bool m_stop = false;
    bool m_outage = false;
    std::atomic<std::int64_t> m_callSinceMs{-1};
};

} // namespace telvane::service
