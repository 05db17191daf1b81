#pragma once
// The selection dialog "選択": one pick list of the data module in a grid; OK (also a
// double-click or Enter in the grid) chooses the current row, "中止" or Esc chooses
// nothing, "検索" runs the grid search. Created for one choice and released after it.

#include <QDialog>

#include <map>
#include <optional>
#include <string>

class QPushButton;
class QTableView;

namespace telvane {

class DataSet;
class TDM1;
class TVkDBSearch;

class TFormSelect : public QDialog
{
    Q_OBJECT

public:
    TFormSelect(TDM1& dm, QWidget* parent = nullptr);
    ~TFormSelect() override;

    // Binds the grid to an open list.
    void SetList(DataSet* list);
    QTableView* Grid() const { return m_grid; }
    TVkDBSearch* VkDBSearch1() const { return m_search; }

    void BtnPrintClick(); // "検索"

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Enter on a focused button clicks it.
    void keyPressEvent(QKeyEvent* event) override;

private:
    TDM1& m_dm;
    DataSet* m_list = nullptr;
    QTableView* m_grid = nullptr;
    QPushButton* m_btnPrint = nullptr;
    QPushButton* m_bitBtn1 = nullptr;
    QPushButton* m_bitBtn2 = nullptr;
    TVkDBSearch* m_search = nullptr;
};

// A row chosen from a list: its fields by name (CP932 bytes as shown; NULL as empty).
using ChosenRow = std::map<std::string, std::string>;

// The steps of every selection: open the list, show the dialog modally, read the
// chosen row, release the dialog and close the list. nullopt when nothing was chosen.
// The list is read by a step on the desk's worker (DbStep.h): a list that cannot be
// opened throws db::DbError, a cancelled read StepCancelled.
std::optional<ChosenRow> RunSelection(TDM1& dm, DataSet* list, QWidget* parent);

} // namespace telvane
