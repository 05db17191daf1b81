/*
 * Keeps guarded pointers to windows that delete themselves on close, so entries go null on their
 * own; Open sweeps those out before adding one, and CloseAll deletes the rest.
 */
#include "CallHistory.h"

#include "TFormHistory.h"

#include <QApplication>

#include <algorithm>

namespace telvane {

CallHistory::CallHistory(TDM1& dm, DeskDatabase& database, QWidget* desk)
    : QObject(desk), m_dm(dm), m_database(database), m_desk(desk)
{
}

CallHistory::~CallHistory()
{
    CloseAll();
}

TFormHistory* CallHistory::Open(const HistoryTarget& target)
{
    QWidget* owner = QApplication::activeModalWidget();
    auto* form = new TFormHistory(m_dm, m_database, target, owner ? owner : m_desk.data());
    form->setAttribute(Qt::WA_DeleteOnClose);
    m_windows.erase(std::remove_if(m_windows.begin(), m_windows.end(),
                                   [](const QPointer<TFormHistory>& f) { return f.isNull(); }),
                    m_windows.end());
    m_windows.emplace_back(form);
    form->show();
    form->raise();
    form->activateWindow();
    return form;
}

void CallHistory::CloseAll()
{
    // A window closed earlier, or destroyed with its owner, reads as null here, and deleting null
    // does nothing.
    for (const QPointer<TFormHistory>& form : m_windows)
        delete form.data();
    m_windows.clear();
}

} // namespace telvane
