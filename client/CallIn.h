#pragma once
// What the desk does with an incoming call: look the caller up, pass the repeat gate,
// take a free pop-up slot and open the caller pop-up there, and in every case schedule
// the call log's refresh. The state (slots, last name and time, refresh timer) lives in
// the data module; the windows live here, on the Widgets side.

#include "CallerIndex.h"
#include "CallerLookUp.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace telvane {

class DeskDatabase;
class TDM1;
class TFormPop;
struct DbReply;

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

// Steps 3 to 7 of CallIn for values already looked up: the repeat gate at the time `at`
// (when the call came in), a free slot, the pop-up, the log refresh in every case.
TFormPop* PopUpCaller(TDM1& dm, const std::string& telNo, const CallerValues& v,
                      const QDateTime& at);

// Makes a hidden pop-up a moment from now (unless one is ready), for the next call to
// show without making one. Every shown pop-up asks for the next.
void PrepareSparePop(TDM1& dm);

// CallIn of the data module, on the calling thread. Returns the pop-up it opened, or
// nullptr (a repeat, or all three slots busy). A failed look-up throws, and then nothing
// else happens for this call. The pop-up belongs to the data module: still open when the
// module goes, it goes with it.
TFormPop* CallIn(TDM1& dm, const std::string& telNo);

// CallIn with the look-up on the desk's Calls worker: the GUI thread never waits for it.
// Calls are handled in the order they came in.
//
// The queue keeps a CallerIndex, read on the Work worker when it starts and every
// kIndexMinutes. A number the index holds pops up with its values at once; while the
// database answers and the index was read within kIndexTrustMinutes, a number it does
// not hold pops up at once as unregistered. Either way the look-up runs, and when its
// answer differs the pop-up is filled in again. Any other call waits for its look-up;
// one that has not answered within kAnswerMs (or failed) pops up with its number and
// UnknownCallerNote(), filled in when the answer comes later.
class CallQueue : public QObject
{
    Q_OBJECT

public:
    static constexpr int kAnswerMs = 600;
    static constexpr int kIndexMinutes = 5;
    static constexpr int kIndexTrustMinutes = 12;
    static constexpr int kCheckDelayMs = 100;

    CallQueue(TDM1& dm, DeskDatabase& database, QObject* parent = nullptr);
    ~CallQueue() override;

    void TelIn(const std::string& telNo);
    // Calls whose pop-up decision is still to come.
    int pending() const { return int(m_queue.size()); }
    // Numbers in the index (0 until its first read has come).
    int IndexedNumbers() const { return int(m_index->size()); }
    // Reads the index again now (also what the timer does).
    void RefreshIndex();
    // What the index says of the number (as reported, else normalised), CP932 values.
    std::optional<CallerValues> IndexedCaller(const std::string& telNo) const
    {
        return indexed(telNo);
    }

private:
    struct Call
    {
        std::string telNo;
        QDateTime at;
        std::uint64_t request = 0;
        bool decided = false; // answered, failed or out of time
        CallerValues values;
        bool shown = false; // popped up (or gated) already
        QPointer<TFormPop> pop;
        std::string gateName; // what LastPopName was set to for it
    };
    void lookUp(const std::shared_ptr<Call>& call);
    void answered(const std::shared_ptr<Call>& call, DbReply& reply);
    void outOfTime(const std::shared_ptr<Call>& call);
    void drain();
    // The index's values for the number as reported, else as normalised.
    std::optional<CallerValues> indexed(const std::string& telNo) const;

    TDM1& m_dm;
    DeskDatabase& m_database;
    std::deque<std::shared_ptr<Call>> m_queue;
    std::shared_ptr<CallerIndex> m_index = std::make_shared<CallerIndex>();
    QElapsedTimer m_indexAge;         // since the last read came; invalid before
    std::uint64_t m_indexRequest = 0; // the read under way, 0 when none
};

} // namespace telvane
