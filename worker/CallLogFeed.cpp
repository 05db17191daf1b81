#include "CallLogFeed.h"

#include "Cp932Qt.h"
#include "TDM1.h"

#include <QDate>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

namespace telvane {

namespace {

// Identity of a call row across re-reads (the table has no key of its own): the bytes of
// these fields.
constexpr const char* kKeyFields[] = {"LogDate", "TelNo", "SR", "SyslogHost", "PeerName"};

std::vector<int> LogKeyFields(const DataSetShape& shape)
{
    std::vector<int> keys;
    for (const char* name : kKeyFields) {
        for (std::size_t f = 0; f < shape.specs.size(); ++f) {
            if (db::sameName(shape.specs[f].name, name))
                keys.push_back(int(f));
        }
    }
    return keys;
}

std::string IsoDay(const QDate& day)
{
    return day.toString(Qt::ISODate).toStdString();
}

// What one read of the log made on the worker, for the reply's receiver.
struct ReadWindow
{
    std::string firstDay;
    std::string endDay;
    CallLogRowsPtr rows;
};

using RowKey = std::array<std::string, std::size(kKeyFields)>;

RowKey KeyOf(const DataSet& set, int row)
{
    RowKey key;
    for (std::size_t f = 0; f < key.size(); ++f)
        key[f] = set.bytes(row, set.fieldIndex(kKeyFields[f]));
    return key;
}

// The row with that key, searched outward from where it is expected (new calls come in
// at the top, so a record usually moves down by the number of rows added): a refresh
// of a long log costs the GUI thread a few comparisons, not a pass over every row.
int FindRow(const DataSet& set, const RowKey& key, int expected)
{
    std::array<int, std::size(kKeyFields)> fields{};
    for (std::size_t f = 0; f < fields.size(); ++f)
        fields[f] = set.fieldIndex(kKeyFields[f]);
    auto matches = [&](int row) {
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (set.bytes(row, fields[f]) != key[f])
                return false;
        }
        return true;
    };
    const int rows = set.recordCount();
    expected = std::clamp(expected, 0, std::max(0, rows - 1));
    for (int d = 0; d < rows; ++d) {
        const int below = expected + d;
        const int above = expected - d;
        if (below >= rows && above < 0)
            break;
        if (below < rows && matches(below))
            return below;
        if (d > 0 && above >= 0 && matches(above))
            return above;
    }
    return -1;
}

} // namespace

struct LogMirror
{
    CallLogRowsPtr rows; // the last read
    std::uint64_t reads = 0;

    // On the Work worker: turns the read into its changes against read `base` when that
    // is the last one, or into a whole read otherwise, and keeps the read as the next
    // one's base (shared with the consumers, never changed).
    void Compare(DbReply& reply, std::uint64_t base, const std::vector<int>& keys,
                 ReadWindow& window)
    {
        if (!reply.shaped)
            return;
        auto next = std::make_shared<CallLogRows>();
        next->fields = reply.shaped->fields;
        next->types = reply.shaped->types;
        next->rows = reply.shaped->rows;
        next->firstDay = window.firstDay;
        next->endDay = window.endDay;
        ShapedChanges changes;
        if (base != 0 && rows && base == rows->generation && keys.size() == std::size(kKeyFields))
            changes = DiffRows(rows->rows, std::move(*reply.shaped), keys);
        else
            changes.rows = std::move(*reply.shaped);
        next->generation = reply.generation = ++reads;
        // The earlier read is freed here, off the GUI thread, unless a consumer still holds it.
        rows = next;
        window.rows = std::move(next);
        reply.shaped.reset();
        reply.changes = std::move(changes);
    }
};

CallLogFeed::CallLogFeed(DeskDatabase& db, DataSetShape shape, int beforeDate, QObject* parent)
    : QObject(parent), m_db(db), m_shape(std::move(shape)), m_beforeDate(beforeDate),
      m_mirror(std::make_shared<LogMirror>())
{
    qRegisterMetaType<CallLogRowsPtr>();
}

// The database may be gone first (the end of the run): nothing of it is used here.
CallLogFeed::~CallLogFeed() = default;

void CallLogFeed::setModel(DataSet* model, std::function<int()> topRow)
{
    m_model = model;
    m_topRow = std::move(topRow);
    m_held = 0; // the model's rows are not the last read: the next comes whole
}

void CallLogFeed::refresh()
{
    if (m_reading) {
        m_again = true;
        return;
    }
    read();
}

void CallLogFeed::refreshTo(const std::string& telNo)
{
    m_goTo = telNo;
    m_goToSet = true;
    refresh();
}

void CallLogFeed::read()
{
    m_reading = true;
    m_again = false;
    auto window = std::make_shared<ReadWindow>();
    DbRequest request;
    request.shape = m_shape;
    request.read = [window, beforeDate = m_beforeDate](db::Connection& c) {
        const std::string today = db::serverToday(c);
        const QDate day = QDate::fromString(QString::fromStdString(today), Qt::ISODate);
        if (!day.isValid())
            throw db::DbError("the server's current date is not a date: " + today, false);
        window->firstDay = IsoDay(day.addDays(-beforeDate));
        window->endDay = IsoDay(day.addDays(1));
        return c.query(TDM1::CallLogSql(day, beforeDate));
    };
    const std::uint64_t base = m_held;
    request.finish = [mirror = m_mirror, base, keys = LogKeyFields(m_shape),
                      window](DbReply& reply) { mirror->Compare(reply, base, keys, *window); };
    m_db.submit(
        DeskDatabase::Lane::Work, std::move(request), this,
        [this, base, window](DbReply& reply) { answered(reply, base, std::move(window->rows)); });
}

void CallLogFeed::answered(DbReply& reply, std::uint64_t base, CallLogRowsPtr rows)
{
    m_reading = false;
    endBusy();
    if (reply.ok && reply.changes && rows) {
        if (std::exchange(m_failed, false))
            emit readRecovered();
        ShapedChanges& changes = *reply.changes;
        if (!changes.whole && m_held != base) {
            // The model took other rows meanwhile: read it whole again.
            m_held = 0;
            m_again = true;
        } else {
            const bool goTo = std::exchange(m_goToSet, false);
            adopt(std::move(changes), goTo ? &m_goTo : nullptr);
            m_held = reply.generation;
        }
        m_db.discard(std::shared_ptr<const void>(std::exchange(m_rows, std::move(rows))));
        emit updated(m_rows);
    } else if (!reply.ok) {
        m_goToSet = false;
        if (!reply.connectionLost) {
            m_failed = true;
            emit readFailed(fromCp932(reply.error), reply.timedOut);
        }
        // A lost database is said by the DeskDatabase; the log is read again when it is back.
    }
    if (m_again)
        read();
}

void CallLogFeed::endBusy()
{
    if (m_busyUntilRead == 0)
        return;
    m_busy -= std::exchange(m_busyUntilRead, 0);
    emit busyChanged(m_busy);
}

void CallLogFeed::clean(std::string sql, db::Params params)
{
    DbRequest request;
    request.statements.push_back({std::move(sql), std::move(params), false});
    ++m_busy;
    emit busyChanged(m_busy);
    m_db.submit(DeskDatabase::Lane::Work, std::move(request), this, [this](DbReply& reply) {
        if (!reply.ok) {
            --m_busy;
            emit busyChanged(m_busy);
            emit cleanFailed(fromCp932(reply.error));
            return;
        }
        // Busy until the log is read again: any read answering from now on ran after the
        // delete (one worker, in order).
        ++m_busyUntilRead;
        refresh();
    });
}

void CallLogFeed::take(ShapedChanges&& changes, const std::string* goToTelNo)
{
    m_held = 0;
    adopt(std::move(changes), goToTelNo);
}

void CallLogFeed::adopt(ShapedChanges&& changes, const std::string* goToTelNo)
{
    if (!m_model)
        return;
    DataSet* set = m_model;
    const int before = set->recordCount();
    const int current = set->currentRow();
    const std::optional<RowKey> currentKey =
        current >= 0 && before > 0 ? std::optional(KeyOf(*set, current)) : std::nullopt;
    const int topRow = m_topRow ? m_topRow() : -1;
    const std::optional<RowKey> topKey =
        topRow >= 0 && topRow < before ? std::optional(KeyOf(*set, topRow)) : std::nullopt;

    if (changes.whole)
        m_db.discard(set->adopt(std::move(changes.rows)));
    else
        set->applyChanges(std::move(changes));
    const int added = set->recordCount() - before;

    int cursor = -1;
    if (goToTelNo) {
        const int telField = set->fieldIndex("TelNo");
        for (int row = 0; row < set->recordCount() && cursor < 0; ++row) {
            if (set->text(row, telField) == *goToTelNo)
                cursor = row;
        }
    } else if (currentKey) {
        cursor = FindRow(*set, *currentKey, current + added);
    }
    // The record gone: the newest row, as after a whole read.
    if (cursor < 0 && set->recordCount() > 0)
        cursor = 0;
    if (cursor >= 0)
        set->setCurrentRow(cursor);
    int top = -1;
    if (!goToTelNo && topKey) {
        top = FindRow(*set, *topKey, topRow + added);
        if (top < 0)
            top = -2;
    }
    emit placeKept(top, goToTelNo != nullptr);
}

} // namespace telvane
