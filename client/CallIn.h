#pragma once
// What the desk does with an incoming call: look the caller up, pass the repeat gate,
// take a free pop-up slot and open the caller pop-up there, and in every case schedule
// the call log's refresh. The state (slots, last name and time, refresh timer) lives in
// the data module; the windows live here, on the Widgets side.

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace telvane {

class DeskDatabase;
class TDM1;
class TFormPop;
struct DbReply;

// The values a pop-up shows, CP932 bytes.
struct CallerValues
{
    std::string Name;
    std::string Tokki;
    std::string UserName;
    std::string TokuiUserName;
    std::string TokuiID;
    // The database did not answer in time (or failed): Name holds the note instead of a
    // customer, and the repeat gate goes by the number.
    bool unknown = false;
};

// Top of the pop-up in slots 1, 2, 3 (pixels from the screen's top).
inline constexpr std::array<int, 3> kPopSlotTops{30, 150, 260};
// Seconds within which the same name does not pop up again.
inline constexpr int kRepeatGateSeconds = 3;
// What a pop-up says in place of the customer's name when the look-up has not answered.
QString UnknownCallerNote();

// The caller look-up: the number as reported, then NormalizeTelNo of it; "未登録" and
// customer id "-1" when neither is registered. Throws db::DbError when a look-up fails
// (also while the desk has no database).
CallerValues LookUpCaller(TDM1& dm, const std::string& telNo);

// The values of a look-up run by a worker (QCustomer's shape, the fallback chain of
// LookUpCaller): the first row, or "未登録" and "-1".
CallerValues CallerFromReply(DbReply& reply);

// Steps 3 to 7 of CallIn for values already looked up: the repeat gate at the time `at`
// (when the call came in), a free slot, the pop-up, the log refresh in every case.
TFormPop* PopUpCaller(TDM1& dm, const std::string& telNo, const CallerValues& v,
                      const QDateTime& at);

// CallIn of the data module, on the calling thread. Returns the pop-up it opened, or
// nullptr (a repeat, or all three slots busy). A failed look-up throws, and then nothing
// else happens for this call. The pop-up belongs to the data module: still open when the
// module goes, it goes with it.
TFormPop* CallIn(TDM1& dm, const std::string& telNo);

// CallIn with the look-up on the desk's Calls worker: the GUI thread never waits for it.
// Calls are handled in the order they came in. A call whose look-up has not answered
// within kAnswerMs (or failed) pops up with its number and UnknownCallerNote(); when the
// answer comes later, an open pop-up of that call is filled in. A number answered before
// in this run shows its last answer instead of the note (the desk's look-up cache, so
// the regular callers keep their names while the database is away).
class CallQueue : public QObject
{
    Q_OBJECT

public:
    static constexpr int kAnswerMs = 600;

    CallQueue(TDM1& dm, DeskDatabase& database, QObject* parent = nullptr);
    ~CallQueue() override;

    void TelIn(const std::string& telNo);
    // Calls whose pop-up decision is still to come.
    int pending() const { return int(m_queue.size()); }

private:
    struct Call
    {
        std::string telNo;
        QDateTime at;
        std::uint64_t request = 0;
        bool decided = false; // answered, failed or out of time
        CallerValues values;
        bool shown = false;   // popped up (or gated) already
        QPointer<TFormPop> pop;
        std::string gateName; // what LastPopName was set to for it
    };
    void answered(const std::shared_ptr<Call>& call, DbReply& reply);
    void outOfTime(const std::shared_ptr<Call>& call);
    void drain();

    static constexpr std::size_t kKnownNumbers = 5000;

    TDM1& m_dm;
    DeskDatabase& m_database;
    std::deque<std::shared_ptr<Call>> m_queue;
    std::map<std::string, CallerValues> m_known; // last answer per number as reported
};

} // namespace telvane
