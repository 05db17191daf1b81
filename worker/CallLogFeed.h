#pragma once
// The call log as the desk reads it, without widgets: one feed per desk database, shared
// by every consumer (the desk's grid, a browser desk's pages). It reads on the Work
// worker, compares each read there with the previous one so that only the changes travel
// (CallLogRows and ShapedChanges), serves a request that comes while a read runs by one
// more read after it, runs the log clean-ups and puts the rows into a bound model keeping
// the record under its cursor and the view's top row.
//
// Day window: from the first day (today minus BeforeDate days) to the end of today, where
// today is the database server's date, asked on every read. LogDate is written by that
// clock on Firebird ("Now") and by the daemon's, normally on the same machine, on MySQL;
// a desk whose own clock runs behind therefore still lists a call made after midnight, and
// a feed running past midnight moves its window with the server's day.

#include "DataSet.h"
#include "DeskDatabase.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace telvane {

struct LogMirror;

// One read of the call log as plain values. Never changed once made: consumers on any
// thread may keep it as long as they like.
struct CallLogRows
{
    std::vector<FieldSpec> fields;
    std::vector<db::ColumnType> types;
    std::vector<std::vector<db::Cell>> rows; // newest first
    std::uint64_t generation = 0;            // counts the feed's reads from 1
    std::string firstDay;                    // the window read: LogDate >= firstDay and
    std::string endDay;                      // < endDay, both "YYYY-MM-DD" (server's days)
};
using CallLogRowsPtr = std::shared_ptr<const CallLogRows>;

class CallLogFeed : public QObject
{
    Q_OBJECT

public:
    // shape: the rows' columns (the data module's QSyslog). beforeDate: the days the window
    // reaches back. db must outlive the feed.
    CallLogFeed(DeskDatabase& db, DataSetShape shape, int beforeDate, QObject* parent = nullptr);
    ~CallLogFeed() override;

    // A model to keep in step with the reads (the desk's grid), or nullptr. topRow gives
    // the view's top row before the rows change, -1 while it is scrolled to the top;
    // placeKept says where it goes afterwards.
    void setModel(DataSet* model, std::function<int()> topRow = {});

    // Reads the log again. While a read runs the request is served by one more read after
    // it (however many came meanwhile).
    void refresh();
    // The same, and the bound model's cursor then goes to the first row of that number
    // (the newest row when there is none).
    void refreshTo(const std::string& telNo);
    // A log clean-up (a delete on TSyslog), then the log read again. cleanFailed says why
    // it did not run; busy() counts the clean-ups under way.
    void clean(std::string sql, db::Params params);
    int busy() const { return m_busy; }
    bool reading() const { return m_reading; }

    // Puts rows read elsewhere into the bound model, keeping its place as after a read
    // (the next read then comes whole).
    void take(ShapedChanges&& changes, const std::string* goToTelNo = nullptr);

    // The latest read (nullptr before the first answered).
    const CallLogRowsPtr& rows() const { return m_rows; }

signals:
    // A read answered: rows() is new.
    void updated(const telvane::CallLogRowsPtr& rows);
    // After the bound model took a read: the row to show at the view's top (-1: the top;
    // below -1: the earlier top row is gone, the view stays), and whether the cursor went
    // to a number (the view then follows the cursor only).
    void placeKept(int topRow, bool toNumber);
    // A read failed: timedOut when the server did not answer in time (a slow server; a
    // later read may well pass); a lost database is said by the DeskDatabase instead.
    void readFailed(const QString& message, bool timedOut);
    // The first read that answered after one that failed.
    void readRecovered();
    void cleanFailed(const QString& message);
    void busyChanged(int busy);

private:
    void read();
    void answered(DbReply& reply, std::uint64_t base, CallLogRowsPtr rows);
    void endBusy();
    // Puts a read into the bound model, keeping its place.
    void adopt(ShapedChanges&& changes, const std::string* goToTelNo);

    DeskDatabase& m_db;
    DataSetShape m_shape;
    int m_beforeDate;
    DataSet* m_model = nullptr;
    std::function<int()> m_topRow;
    // The Work worker's copy of the last read, to compare the next with; touched on that
    // worker's thread only.
    std::shared_ptr<LogMirror> m_mirror;
    CallLogRowsPtr m_rows;
    // Which of the worker's reads the model holds (0: another, so the next comes whole).
    std::uint64_t m_held = 0;
    bool m_reading = false;
    bool m_again = false;
    bool m_failed = false;
    int m_busy = 0;
    int m_busyUntilRead = 0; // clean-ups done whose log read has not answered yet
    std::string m_goTo;
    bool m_goToSet = false;
};

} // namespace telvane

Q_DECLARE_METATYPE(telvane::CallLogRowsPtr)
