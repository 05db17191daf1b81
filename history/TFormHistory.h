#pragma once
// The call history window "通話履歴": every call of one number, or of the numbers of one
// customer (and, when ticked, of its child customers), newest first, with a header of the
// customer, the call counts, the first and the last call and the charges of this month
// and of all time. Everything is read on the desk's Work worker: the window paints its
// first page as soon as it comes, reads the next page when the grid is scrolled to its
// end or "次へ" is pressed, and never waits on the database. It prints through the
// print-preview component and saves the calls as CSV in the call log's format.
//
// A history window is modeless and deletes itself when closed; the desk's windows (the
// pop-up, the call log, the master lists) open one through CallHistory.

#include "HistorySql.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;
class QTableView;

namespace telvane {

class DataSet;
struct DbReply;
class DeskDatabase;
class GridPrint;
class TDM1;

class TFormHistory : public QDialog
{
    Q_OBJECT

public:
    // dm and database must outlive the window.
    TFormHistory(TDM1& dm, DeskDatabase& database, HistoryTarget target, QWidget* parent = nullptr);
    ~TFormHistory() override;

    const HistoryTarget& Target() const { return m_target; }
    DataSet* Rows() const { return m_rows; }
    QTableView* Grid() const { return m_grid; }
    QCheckBox* Children() const { return m_children; }
    QPushButton* BtnNext() const { return m_btnNext; }
    // The header's lines: the customer (or the number), the counts, the first and last
    // call, the charges.
    QLabel* HeaderLabel(int line) const;
    const HistoryTotals& Totals() const { return m_totals; }
    // A page or the header is being read.
    bool Busy() const { return m_numbersRequest || m_pageRequest || m_headerRequest; }
    // More calls than the rows read so far.
    bool HasMore() const { return m_hasMore; }
    // The last read's failure (the engine's text), empty after a good read.
    const QString& LastError() const { return m_error; }

    // Reads the history again from its first page (the children box toggled).
    void Reload();
    // "次へ": the next page, added below the rows read (nothing while one is read or
    // when there is none).
    void NextPage();
    // "印刷": reads every call of the history and shows them in the preview.
    void BtnPrintClick();
    // "CSV保存": reads every call and writes them as the call log's export does.
    void BtnCsvClick();
    // A print or an export still reading.
    bool Exporting() const { return m_exportRequest != 0; }

    // The print goes to the preview unless a printer is set here (tests take the job).
    using Printer = std::function<void(GridPrint& print, QWidget* owner)>;
    static void SetPrinter(Printer printer);

signals:
    void pageRead();
    void headerRead();
    void exportDone();

private:
    void submitPage();
    void submitHeader();
    void pageArrived(DbReply& reply);
    void headerArrived(DbReply& reply);
    void readAll(bool forPrint);
    void applyColumns();
    void updateStatus();
    QString targetText() const;

    TDM1& m_dm;
    DeskDatabase& m_database;
    HistoryTarget m_target;
    HistoryTotals m_totals;
    QString m_name; // the customer's short name, or empty
    QString m_error;
    DataSet* m_rows = nullptr;
    QTableView* m_grid = nullptr;
    QCheckBox* m_children = nullptr;
    QLabel* m_header[4] = {};
    QLabel* m_status = nullptr;
    QPushButton* m_btnNext = nullptr;
    QPushButton* m_btnPrint = nullptr;
    QPushButton* m_btnCsv = nullptr;
    std::uint64_t m_numbersRequest = 0;
    std::uint64_t m_pageRequest = 0;
    std::uint64_t m_headerRequest = 0;
    std::uint64_t m_exportRequest = 0;
    int m_read = 0; // rows read from the first page on
    bool m_hasMore = false;
};

} // namespace telvane
