#include "CallIn.h"

#include "Cp932Qt.h"
#include "DeskDatabase.h"
#include "Desktop.h"
#include "TDM1.h"
#include "TFormPop.h"

#include <QTimer>
#include <QtDebug>
#include <utility>

namespace telvane {

namespace {

// The next pop-up, made while the desk has nothing to do. Making one (labels, buttons,
// fonts, the style's icons, the window region and the window system's window) takes
// longer than the caller's look-up; a call takes the spare ready-made and the next one
// is made a moment after it shows. A spare made under another opacity setting than the
// current one is thrown away. (Whether the desktop composites is asked of the window
// system when the spare is made, not again at the call.)
struct SparePop
{
    QPointer<TFormPop> pop;
    const TDM1* dm = nullptr;
    int opacity = 0;
    QPointer<QTimer> making; // goes with its data module
};

SparePop& spare()
{
    static SparePop s;
    return s;
}

constexpr int kSpareDelayMs = 300;

TFormPop* makePop(TDM1& dm)
{
    auto* pop = new TFormPop(dm, HasLayeredWindows());
    QObject::connect(&dm, &QObject::destroyed, pop, [pop] { delete pop; });
    return pop;
}

TFormPop* takeSparePop(TDM1& dm)
{
    SparePop& s = spare();
    TFormPop* pop = s.pop.data();
    s.pop = nullptr;
    if (pop && (s.dm != &dm || s.opacity != dm.settings().TomeiLevel)) {
        delete pop;
        pop = nullptr;
    }
    return pop ? pop : makePop(dm);
}

} // namespace

void PrepareSparePop(TDM1& dm)
{
    SparePop& s = spare();
    if (s.making)
        return;
    auto* timer = new QTimer(&dm);
    timer->setSingleShot(true);
    s.making = timer;
    QObject::connect(timer, &QTimer::timeout, &dm, [&dm, timer] {
        timer->deleteLater();
        SparePop& ready = spare();
        if (ready.pop && ready.dm == &dm)
            return;
        delete ready.pop.data();
        TFormPop* pop = makePop(dm);
        pop->ensurePolished();
        pop->winId(); // the window system's window, unmapped until a call shows it
        ready.pop = pop;
        ready.dm = &dm;
        ready.opacity = dm.settings().TomeiLevel;
    });
    timer->start(kSpareDelayMs);
}

QString UnknownCallerNote()
{
    return QStringLiteral("顧客を照会できません");
}

CallerValues LookUpCaller(TDM1& dm, const std::string& telNo)
{
    DataSet* q = dm.QCustomer();
    dm.OpenCustomer(telNo);
    if (q->isEmpty())
        dm.OpenCustomer(dm.NormalizeTelNo(telNo));
    if (q->isEmpty())
        return UnregisteredCaller();
    CallerValues v;
    v.Name = q->text(0, q->fieldIndex("TokuiNameS"));
    v.Tokki = q->text(0, q->fieldIndex("Tokki"));
    v.UserName = q->text(0, q->fieldIndex("UserName"));
    v.TokuiUserName = q->text(0, q->fieldIndex("TokuiUserName"));
    v.TokuiID = q->text(0, q->fieldIndex("TokuiID"));
    return v;
}

TFormPop* PopUpCaller(TDM1& dm, const std::string& telNo, const CallerValues& v,
                      const QDateTime& at)
{
    TFormPop* pop = nullptr;
    const std::string& gateName = v.unknown ? telNo : v.Name;
    const bool repeat =
        gateName == dm.LastPopName && at < dm.LastPopTime.addSecs(kRepeatGateSeconds);
    if (!repeat) {
        dm.LastPopName = gateName;
        dm.LastPopTime = at;
        for (std::size_t i = 0; i < dm.PopSlotBusy.size(); ++i) {
            if (dm.PopSlotBusy[i])
                continue;
            dm.PopSlotBusy[i] = true;
            pop = takeSparePop(dm);
            pop->Slot = int(i) + 1;
            pop->TokuiID = v.TokuiID;
            pop->SetCall(telNo, v.Name, v.Tokki, v.UserName, v.TokuiUserName, kPopSlotTops[i]);
            pop->show();
            PrepareSparePop(dm);
            break;
        }
    }
    dm.ScheduleLogRefresh();
    return pop;
}

TFormPop* CallIn(TDM1& dm, const std::string& telNo)
{
    return PopUpCaller(dm, telNo, LookUpCaller(dm, telNo), dm.clock().now());
}

CallQueue::CallQueue(TDM1& dm, DeskDatabase& database, QObject* parent)
    : QObject(parent), m_dm(dm), m_database(database)
{
    PrepareSparePop(dm);
    auto* timer = new QTimer(this);
    timer->setInterval(kIndexMinutes * 60 * 1000);
    connect(timer, &QTimer::timeout, this, &CallQueue::RefreshIndex);
    timer->start();
    // A desk started while its database was away reads the index once it is back.
    connect(&database, &DeskDatabase::availabilityChanged, this, [this](bool available) {
        if (available && !m_indexAge.isValid())
            RefreshIndex();
    });
    RefreshIndex();
}

CallQueue::~CallQueue()
{
    for (const auto& call : m_queue)
        m_database.cancel(call->request);
    m_database.cancel(m_indexRequest);
    m_database.discard(std::move(m_index));
}

void CallQueue::RefreshIndex()
{
    if (m_indexRequest != 0)
        return;
    m_indexRequest =
        ReadCallerIndex(m_database, m_dm, this, [this](std::shared_ptr<CallerIndex> index) {
            m_indexRequest = 0;
            if (!index)
                return;
            // What this run's look-ups answered since the read began may be newer than the
            // read; the next read has them all.
            m_database.discard(std::exchange(m_index, std::move(index)));
            m_indexAge.start();
        });
}

std::optional<CallerValues> CallQueue::indexed(const std::string& telNo) const
{
    if (auto v = m_index->find(telNo))
        return v;
    return m_index->find(m_dm.NormalizeTelNo(telNo));
}

void CallQueue::TelIn(const std::string& telNo)
{
    auto call = std::make_shared<Call>();
    call->telNo = telNo;
    call->at = m_dm.clock().now();
    m_queue.push_back(call);
    if (const auto v = indexed(telNo)) {
        call->values = *v;
        call->decided = true;
    } else if (m_index->complete() && m_indexAge.isValid() &&
               m_indexAge.elapsed() < qint64(kIndexTrustMinutes) * 60 * 1000 &&
               m_database.available()) {
        call->values = UnregisteredCaller();
        call->decided = true;
    }
    if (!call->decided) {
        lookUp(call);
        QTimer::singleShot(kAnswerMs, this, [this, call] { outOfTime(call); });
        return;
    }
    drain();
    // The check of the index's answer waits until the pop-up is on the screen: on a
    // desk with few cores the look-up would take the time its showing needs.
    QTimer::singleShot(kCheckDelayMs, this, [this, call] {
        if (!call->shown || call->pop)
            lookUp(call);
    });
}

void CallQueue::lookUp(const std::shared_ptr<Call>& call)
{
    call->request =
        m_database.submit(DeskDatabase::Lane::Calls, CallerLookUpRequest(m_dm, call->telNo), this,
                          [this, call](DbReply& reply) { answered(call, reply); });
}

void CallQueue::answered(const std::shared_ptr<Call>& call, DbReply& reply)
{
    if (!reply.ok) {
        // Away or refused: the caller is shown now, with the note, rather than never.
        qWarning().noquote() << "caller look-up failed:" << fromCp932(reply.error);
        outOfTime(call);
        return;
    }
    const CallerValues values = CallerFromReply(reply);
    m_index->put(call->telNo, values);
    if (!call->shown) {
        call->values = values;
        call->decided = true;
        drain();
        return;
    }
    if (values == call->values)
        return;
    // Shown before the answer (with the note, or with the index's values, which the
    // database has changed since): the pop-up gets the record now.
    if (call->pop) {
        call->pop->TokuiID = values.TokuiID;
        call->pop->FillCaller(values.Name, values.Tokki, values.UserName, values.TokuiUserName);
    }
    if (m_dm.LastPopName == call->gateName && m_dm.LastPopTime == call->at)
        m_dm.LastPopName = values.Name;
}

void CallQueue::outOfTime(const std::shared_ptr<Call>& call)
{
    if (call->decided)
        return;
    call->decided = true;
    if (const auto known = indexed(call->telNo)) {
        call->values = *known;
        drain();
        return;
    }
    call->values = CallerValues{};
    call->values.Name = toCp932(UnknownCallerNote());
    call->values.TokuiID = "-1";
    call->values.unknown = true;
    drain();
}

void CallQueue::drain()
{
    while (!m_queue.empty() && m_queue.front()->decided) {
        const std::shared_ptr<Call> call = m_queue.front();
        m_queue.pop_front();
        call->shown = true;
        call->gateName = call->values.unknown ? call->telNo : call->values.Name;
        // An unknown caller's answer may still come (its request stays queued): answered()
        // then fills this pop-up in. A call that got no pop-up (a repeat, all slots busy)
        // has nothing to fill in: its look-up is given up, so that a burst of call lines
        // cannot pile look-ups up on the worker behind the next real caller's.
        call->pop = PopUpCaller(m_dm, call->telNo, call->values, call->at);
        if (!call->pop)
            m_database.cancel(call->request);
    }
}

} // namespace telvane
