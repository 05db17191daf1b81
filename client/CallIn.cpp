#include "CallIn.h"

#include "Cp932Qt.h"
#include "DeskDatabase.h"
#include "Desktop.h"
#include "TDM1.h"
#include "TFormPop.h"

#include <QTimer>
#include <QtDebug>

namespace telvane {

namespace {

const std::string& unregisteredName()
{
    static const std::string name = toCp932(QStringLiteral("未登録"));
    return name;
}

CallerValues unregistered()
{
    CallerValues v;
    v.Name = unregisteredName();
    v.TokuiID = "-1";
    return v;
}

} // namespace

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
        return unregistered();
    CallerValues v;
    v.Name = q->text(0, q->fieldIndex("TokuiNameS"));
    v.Tokki = q->text(0, q->fieldIndex("Tokki"));
    v.UserName = q->text(0, q->fieldIndex("UserName"));
    v.TokuiUserName = q->text(0, q->fieldIndex("TokuiUserName"));
    v.TokuiID = q->text(0, q->fieldIndex("TokuiID"));
    return v;
}

CallerValues CallerFromReply(DbReply& reply)
{
    if (!reply.shaped || reply.shaped->rows.empty())
        return unregistered();
    const ShapedResult& r = *reply.shaped;
    auto cell = [&r](const char* name) -> std::string {
        for (std::size_t i = 0; i < r.fields.size(); ++i) {
            if (db::sameName(r.fields[i].name, name)) {
                const db::Cell& c = r.rows.front()[i];
                return c.null ? std::string() : c.bytes;
            }
        }
        return {};
    };
    CallerValues v;
    v.Name = cell("TokuiNameS");
    v.Tokki = cell("Tokki");
    v.UserName = cell("UserName");
    v.TokuiUserName = cell("TokuiUserName");
    v.TokuiID = cell("TokuiID");
    return v;
}

TFormPop* PopUpCaller(TDM1& dm, const std::string& telNo, const CallerValues& v,
                      const QDateTime& at)
{
    TFormPop* pop = nullptr;
    const std::string& gateName = v.unknown ? telNo : v.Name;
    const bool repeat = gateName == dm.LastPopName && at < dm.LastPopTime.addSecs(kRepeatGateSeconds);
    if (!repeat) {
        dm.LastPopName = gateName;
        dm.LastPopTime = at;
        for (std::size_t i = 0; i < dm.PopSlotBusy.size(); ++i) {
            if (dm.PopSlotBusy[i])
                continue;
            dm.PopSlotBusy[i] = true;
            pop = new TFormPop(dm, HasLayeredWindows());
            QObject::connect(&dm, &QObject::destroyed, pop, [pop] { delete pop; });
            pop->Slot = int(i) + 1;
            pop->TokuiID = v.TokuiID;
            pop->SetCall(telNo, v.Name, v.Tokki, v.UserName, v.TokuiUserName, kPopSlotTops[i]);
            pop->show();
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
}

CallQueue::~CallQueue()
{
    for (const auto& call : m_queue)
        m_database.cancel(call->request);
}

void CallQueue::TelIn(const std::string& telNo)
{
    auto call = std::make_shared<Call>();
    call->telNo = telNo;
    call->at = m_dm.clock().now();
    m_queue.push_back(call);

    DbRequest request;
    request.chain = DbRequest::Chain::UntilRows;
    request.statements.push_back({TDM1::CustomerSql(), TDM1::TelNoParams(telNo)});
    request.statements.push_back(
        {TDM1::CustomerSql(), TDM1::TelNoParams(m_dm.NormalizeTelNo(telNo))});
    request.shape = m_dm.QCustomer()->shape();
    call->request = m_database.submit(DeskDatabase::Lane::Calls, std::move(request), this,
                                      [this, call](DbReply& reply) { answered(call, reply); });
    QTimer::singleShot(kAnswerMs, this, [this, call] { outOfTime(call); });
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
    if (m_known.size() >= kKnownNumbers)
        m_known.clear();
    m_known[call->telNo] = values;
    if (!call->shown) {
        call->values = values;
        call->decided = true;
        drain();
        return;
    }
    // Late: the pop-up went up with the note; it gets the record now.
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
    if (auto known = m_known.find(call->telNo); known != m_known.end()) {
        call->values = known->second;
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
