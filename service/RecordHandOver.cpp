/*
 * Carries batches of call records to the recorder and their ids back, or diverts them to the
 * spool. A batch moves from m_queue to m_taken in take(), and finished() turns it into an id in
 * m_finished, which takeFinished() empties. One mutex guards these lists and the flags and stays
 * held during spool appends, so the route cannot change halfway through a submit. A condition
 * variable wakes the recorder, an eventfd the loop.
 */
#include "RecordHandOver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace telvane::service {

RecordHandOver::RecordHandOver(Spool& spool) : m_spool(spool)
{
    // Non-blocking, so that takeFinished() can read it when nothing was signalled.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RecordHandOver::~RecordHandOver()
{
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void RecordHandOver::notifyLoop()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

RecordHandOver::Route RecordHandOver::submit(BatchPtr batch)
{
    std::lock_guard lock(m_mutex);
    // With 199990 records queued, a batch of 10 still fits and one of 11 starts spooling. Taken
    // batches no longer count.
    if (!m_spooling && m_queuedRecords + batch->records.size() > kMaxQueuedRecords) {
        // The recorder is far behind: as good as not answering.
        spoolOpenLocked();
        m_spooling = true;
    }
    if (m_spooling) {
        m_spool.append(batch->records);
        return Route::Spooled;
    }
    m_queuedRecords += batch->records.size();
    m_queue.push_back(std::move(batch));
    m_work.notify_one();
    return Route::Queued;
}

std::vector<std::uint64_t> RecordHandOver::takeFinished()
{
    std::uint64_t count = 0;
    // Reset the counter before taking the ids: a batch finished in between signals again. The
    // other way round its wake-up would be swallowed and its id left waiting.
    [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
    std::lock_guard lock(m_mutex);
    return std::exchange(m_finished, {});
}

// Taken batches first: the recorder took them from the front of the queue.
void RecordHandOver::spoolOpenLocked()
{
    std::vector<TCallRecord> records;
    for (const BatchPtr& b : m_taken) {
        records.insert(records.end(), b->records.begin(), b->records.end());
        m_finished.push_back(b->id);
    }
    for (const BatchPtr& b : m_queue) {
        records.insert(records.end(), b->records.begin(), b->records.end());
        m_finished.push_back(b->id);
    }
    m_taken.clear();
    m_queue.clear();
    m_queuedRecords = 0;
    if (!records.empty())
        m_spool.append(records);
}

bool RecordHandOver::abandon()
{
    std::lock_guard lock(m_mutex);
    spoolOpenLocked();
    return !std::exchange(m_spooling, true);
}

bool RecordHandOver::waitForWork(int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    m_work.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [this] { return m_stop || !m_queue.empty(); });
    return !m_stop;
}

std::vector<BatchPtr> RecordHandOver::take(std::size_t maxRecords)
{
    std::lock_guard lock(m_mutex);
    std::vector<BatchPtr> batches;
    std::size_t records = 0;
    // The limit is checked before each batch, so the last one may overshoot: with maxRecords 100
    // and batches of 60, two are taken (120 records). The first is taken whatever its size.
    while (!m_queue.empty() && (batches.empty() || records < maxRecords)) {
        BatchPtr b = std::move(m_queue.front());
        m_queue.pop_front();
        records += b->records.size();
        m_queuedRecords -= b->records.size();
        // The shared pointer kept here lets spoolOpenLocked() still spool the batch while the
        // recorder is writing it.
        m_taken.push_back(b);
        batches.push_back(std::move(b));
    }
    return batches;
}

void RecordHandOver::finished(const std::vector<BatchPtr>& batches)
{
    {
        std::lock_guard lock(m_mutex);
        for (const BatchPtr& b : batches) {
            const auto it = std::find(m_taken.begin(), m_taken.end(), b);
            // Not among the taken ones: the loop spooled it meanwhile (and relayed it);
            // the spool's drain finds its id in the database and skips it.
            if (it == m_taken.end())
                continue;
            m_taken.erase(it);
            m_finished.push_back(b->id);
        }
    }
    // Signalled after the lock is released, so the woken loop does not run straight into it.
    notifyLoop();
}

void RecordHandOver::spoolAll()
{
    {
        std::lock_guard lock(m_mutex);
        spoolOpenLocked();
        m_spooling = true;
    }
    notifyLoop();
}

bool RecordHandOver::spooling() const
{
    std::lock_guard lock(m_mutex);
    return m_spooling;
}

bool RecordHandOver::leaveSpooling()
{
    std::lock_guard lock(m_mutex);
    // Checked and cleared under the lock submit() appends under, so no batch can be spooled in
    // between and then be overtaken by queued ones.
    if (!m_spooling || !m_spool.empty())
        return false;
    m_spooling = false;
    return true;
}

void RecordHandOver::stop()
{
    std::lock_guard lock(m_mutex);
    m_stop = true;
    m_work.notify_all();
}

bool RecordHandOver::stopping() const
{
    std::lock_guard lock(m_mutex);
    return m_stop;
}

bool RecordHandOver::markOutage()
{
    std::lock_guard lock(m_mutex);
    return !std::exchange(m_outage, true);
}

bool RecordHandOver::markRecovered()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_outage, false);
}

} // namespace telvane::service
