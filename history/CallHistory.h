#pragma once
// The desk's call history component: opens the "通話履歴" windows (from the call log, a
// caller pop-up, the master lists) and keeps them, so that none outlives the database
// workers it reads on. The main window makes one once its workers are bound and hands it
// to the data module (TDM1::CallHistories), through which the pop-ups and the master
// windows reach it; without one they offer no history.

#include <QObject>
#include <QPointer>

#include <vector>

class QWidget;

namespace telvane {

class DeskDatabase;
class TDM1;
class TFormHistory;
struct HistoryTarget;

class CallHistory : public QObject
{
    Q_OBJECT

public:
    // dm and database must outlive the component. desk: the window that owns a history
    // window opened while no modal window is up.
    CallHistory(TDM1& dm, DeskDatabase& database, QWidget* desk);
    // Closes every history window it opened.
    ~CallHistory() override;

    // Opens and shows a history window. Above a modal window (a master list) it belongs
    // to that window, so that it takes input; else to the desk (a pop-up closes too soon
    // to own it).
    TFormHistory* Open(const HistoryTarget& target);
    void CloseAll();

private:
    TDM1& m_dm;
    DeskDatabase& m_database;
    QPointer<QWidget> m_desk;
    std::vector<QPointer<TFormHistory>> m_windows;
};

} // namespace telvane
