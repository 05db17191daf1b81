#pragma once
// The master list window: one modal list for the registered numbers ("Tel"), the
// customers ("Tokui") or the own staff ("User"), chosen by Mode before ShowList. Lists
// the master's rows, narrows them by a name fragment (with a history of fragments per
// mode), and adds, changes, deletes, prints and searches rows.

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QFrame;
class QPushButton;
class QTableView;

namespace telvane {

class DataSet;
class TDM1;
class TVkDBSearch;

class TFormCustView : public QDialog
{
    Q_OBJECT

public:
    TFormCustView(TDM1& dm, QWidget* parent = nullptr);
    ~TFormCustView() override;

    QString Mode; // "Tel", "Tokui" or "User"
    // The number the call resolved from (CP932), when the opener has one: a LocateKey that
    // finds no row is then looked for as that number's customer ("Tokui") or as that
    // number normalised ("Tel"), as the caller look-up matched it.
    std::string LocateTelNo;

    // Opens the list, puts the cursor on the row whose key is LocateKey (CP932; a
    // number, a customer id in decimal, a staff id) and shows the window modally.
    // Returns when it has closed.
    void ShowList(const std::string& LocateKey);
    // The same steps without the modal loop (tests show the window themselves).
    void PrepareList(const std::string& LocateKey);

    // The list's print goes to the print-preview component (PreviewGrid) unless a
    // printer is set here (tests take the job instead of a modal preview).
    using ListPrinter = std::function<void(QWidget* owner, QTableView* grid, DataSet* set,
                                           const QString& title, int rowHeight)>;
    void SetListPrinter(ListPrinter printer) { m_listPrinter = std::move(printer); }
    // "通話履歴": the current customer's calls (Tokui) or the current number's (Tel), in
    // the data module's CallHistories; without them the list has no such button.
    void BtnHistoryClick();

    void btnQueryClick();
    void BtnNaviBtnAddClick();
    void BtnNaviBtnEditClick();
    void BtnNaviBtnDeleteClick();
    void BtnNaviBtnPrintClick();
    void BtnNaviBtnExitClick(); // the grid search ("検索")
    void BtnCloseClick();

    DataSet* List() const { return m_list; }
    QTableView* DetailGrid() const { return m_grid; }
    QComboBox* EditQuery() const { return m_editQuery; }
    QFrame* PanelDetail() const { return m_panel; }
    TVkDBSearch* VkDBSearch1() const { return m_search; }
    // The extract history file of the mode (beside the settings file).
    QString HistoryPath() const;
    // History entries, newest first.
    QStringList History() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    const char* keyField() const;
    // Up / Down move the current row one step; false when the key is another or the
    // row is at that end.
    bool stepRow(int key);
    // Re-reads the list with the statement of the last extract (errors shown).
    bool reread();
    // Reads the list with its statement now (errors shown); false when it did not open.
    bool readList(const char* whatFailed);
    // Cursor on the row whose key field is key (else as LocateTelNo says), else the first row.
    void locate(const std::string& key);
    bool locateExactly(const std::string& key);
    // The customer ids of the numbers, in their order (empty where there is none), read
    // in one step.
    std::vector<std::string> TokuiIdsOfTelNos(const std::vector<std::string>& telNos);
    // The delete confirmation, naming what goes with the row (read in one step with the
    // check that a staff member is not in use); empty when the row may not be deleted
    // (said already).
    QString DeleteQuestion(const std::string& key);
    void showCurrent();
    void editRow(bool add);
    void loadHistory();
    void saveHistory();
    void focusChanged(QWidget* now);

    TDM1& m_dm;
    DataSet* m_list = nullptr;
    QFrame* m_panel = nullptr;
    QTableView* m_grid = nullptr;
    QComboBox* m_editQuery = nullptr;
    QPushButton* m_btnQuery = nullptr;
    QPushButton* m_btnHistory = nullptr;
    ListPrinter m_listPrinter;
    TVkDBSearch* m_search = nullptr;
    QMetaObject::Connection m_focusWatch;
    bool m_historyLoaded = false;
};

} // namespace telvane
