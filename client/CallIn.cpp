#include "CallIn.h"

#include "Cp932Qt.h"
#include "Desktop.h"
#include "TDM1.h"
#include "TFormPop.h"

namespace telvane {

CallerValues LookUpCaller(TDM1& dm, const std::string& telNo)
{
    DataSet* q = dm.QCustomer();
    dm.OpenCustomer(telNo);
    if (q->isEmpty())
        dm.OpenCustomer(dm.NormalizeTelNo(telNo));
    CallerValues v;
    if (q->isEmpty()) {
        static const std::string unregistered = toCp932(QStringLiteral("未登録"));
        v.Name = unregistered;
        v.TokuiID = "-1";
        return v;
    }
    v.Name = q->text(0, q->fieldIndex("TokuiNameS"));
    v.Tokki = q->text(0, q->fieldIndex("Tokki"));
    v.UserName = q->text(0, q->fieldIndex("UserName"));
    v.TokuiUserName = q->text(0, q->fieldIndex("TokuiUserName"));
    v.TokuiID = q->text(0, q->fieldIndex("TokuiID"));
    return v;
}

TFormPop* CallIn(TDM1& dm, const std::string& telNo)
{
    const CallerValues v = LookUpCaller(dm, telNo);

    TFormPop* pop = nullptr;
    const QDateTime now = dm.clock().now();
    const bool repeat =
        v.Name == dm.LastPopName && now < dm.LastPopTime.addSecs(kRepeatGateSeconds);
    if (!repeat) {
        dm.LastPopName = v.Name;
        dm.LastPopTime = now;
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

} // namespace telvane
