#pragma once
// The call summary window "集計": calls and charges totalled by number, customer or parent
// customer over a date range and a kind of call, in a grid over the data module's
// QAccount, printed through the print-preview component. Created, shown modally and
// destroyed by the main window's Sum command. The four choices live in tsyslog.ini,
// section SUM, read when the window is shown and written whenever it closes.

#include <QDialog>

#include <cstdint>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QPushButton;
class QTableView;

namespace telvane {

class DeskDatabase;
class TDM1;

class TFormSum : public QDialog
{
    Q_OBJECT

public:
    // dm must outlive the window; its settings file holds the SUM keys. With database the
    // summary is read on its Work worker: the window stays live, shows a busy cursor and
    // drops a read still running when the choices change or the window closes.
    explicit TFormSum(TDM1& dm, QWidget* parent = nullptr, DeskDatabase* database = nullptr);
    ~TFormSum() override;

    // The four option groups: 0 日付範囲 (rg1), 1 区分 (rg3), 2 並び順 (rg2), 3 集計 (rg4)
    // by their names.
    QButtonGroup* rg1() const { return m_rg1; }
    QButtonGroup* rg2() const { return m_rg2; }
    QButtonGroup* rg3() const { return m_rg3; }
    QButtonGroup* rg4() const { return m_rg4; }
    QTableView* DBGrid1() const { return m_grid; }

    // QAccount closed, given the statement of the four positions and opened (an error
    // leaves it closed); the TEL column's width follows the grouping.
    void RefreshSummary();
    // A summary read is under way on the worker.
    bool Busy() const { return m_request != 0; }
    // "印刷": nothing when QAccount is closed or empty; else the first row is made
    // current and the grid's columns go to the preview as "集計表" with 5.0 mm rows.
    void BtnPrintClick();

    // Closing (any way) writes the four positions and closes QAccount.
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormShow();
    QButtonGroup* addGroup(const char* name, const QString& caption, const QStringList& items,
                           int x, int width);
    QLabel* addLabel(const QString& text, int x, int height);
    void applyColumns();

    void cancelRead();

    TDM1& m_dm;
    DeskDatabase* m_database = nullptr;
    std::uint64_t m_request = 0;
    bool m_shown = false;
    QWidget* m_panel = nullptr;
    QButtonGroup* m_rg1 = nullptr;
    QButtonGroup* m_rg2 = nullptr;
    QButtonGroup* m_rg3 = nullptr;
    QButtonGroup* m_rg4 = nullptr;
    QTableView* m_grid = nullptr;
};

} // namespace telvane
