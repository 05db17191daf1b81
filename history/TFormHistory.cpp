/*
 * Runs the history window as a chain of asynchronous database requests whose replies fill a grid,
 * a four-line header and a status line. Reload starts the chain: a telephone number asks for its
 * first page and header at once, while a customer first has its numbers read into the target. Each
 * kind of request keeps its id in its own member, zero meaning none is out, and those ids drive
 * the busy cursor, the status text and the buttons. Printing and CSV export read the whole history
 * again through readAll, separately from the pages in the grid.
 */
#include "TFormHistory.h"

#include "Cp932Qt.h"
#include "DeskDatabase.h"
#include "DeskStyle.h"
#include "Exports.h"
#include "GridPrint.h"
#include "TDM1.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace telvane {
namespace {

constexpr int kRowHeight = 17;
constexpr int kPrintRowHeight = 50; // 5.0 mm

// The call log's name columns, which hold EUC-JP when MojiCode is 1.
const std::vector<std::string> kTextColumns = {"TokuiNameS", "UserName", "Rem", "Tokki",
                                               "TokuiUserName"};

// One function object shared by all history windows. While it is empty, printing opens the preview
// instead.
TFormHistory::Printer& printer()
{
    static TFormHistory::Printer p;
    return p;
}

// Charges and lengths stand right-aligned, as numbers do in a grid.
class HistoryGridDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // The base call comes first because it fills the option from the model; the alignment set
    // afterwards then wins. A model that is not a DataSet keeps the standard look.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        const auto* set = qobject_cast<const DataSet*>(index.model());
        if (!set)
            return;
        const std::string& name = set->field(index.column()).name;
        if (name == "Charge" || name == "CallLength")
            option->displayAlignment = Qt::AlignRight | Qt::AlignVCenter;
    }
};

QLabel* headerLabel(QWidget* parent, const char* name, bool bold)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    // Names and numbers come from the database and the LAN: never markup.
    l->setTextFormat(Qt::PlainText);
    l->setFont(PGothicFont(bold ? 15 : 12, bold));
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

// The Japanese locale groups the digits, so 12345 becomes "12,345 円".
QString yen(std::int64_t v)
{
    return QLocale(QLocale::Japanese).toString(qlonglong(v)) + QStringLiteral(" 円");
}

// Null, as when there is no first or last call to show, gives a dash; otherwise the text is cut to
// its first 16 characters.
QString callTime(const db::Cell& cell)
{
    if (cell.null)
        return QStringLiteral("—");
    return QString::fromStdString(DateTimeText(cell.bytes)).left(16);
}

// Letters, digits and '-' of a text, for a file name proposed to the user.
QString fileKey(const std::string& text)
{
    // Characters outside the set are dropped, not replaced: "03/1234 5678" gives "0312345678".
    // This also keeps path separators out of the name. The result can be empty and is at most 32
    // characters long.
    QString out;
    for (char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')
            out += QLatin1Char(c);
    }
    return out.left(32);
}

} // namespace

// Affects every history window from its next print on; an empty function brings the preview back.
void TFormHistory::SetPrinter(Printer p)
{
    printer() = std::move(p);
}

// The order matters here: the widgets and the model exist before the signals are connected, and
// Reload comes last because it updates the status label and buttons and its replies write to the
// header labels.
TFormHistory::TFormHistory(TDM1& dm, DeskDatabase& database, HistoryTarget target, QWidget* parent)
    : QDialog(parent), m_dm(dm), m_database(database), m_target(std::move(target))
{
    setObjectName(QStringLiteral("FormHistory"));
    setFont(PGothicFont(12));
    setSizeGripEnabled(true);
    resize(920, 480);
    CentreOnScreen(*this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);

    auto* top = new QHBoxLayout;
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    const char* const names[] = {"lblCustomer", "lblCalls", "lblSpan", "lblCharges"};
    for (int i = 0; i < 4; ++i) {
        m_header[i] = headerLabel(this, names[i], i == 0);
        lines->addWidget(m_header[i]);
    }
    top->addLayout(lines, 1);

    auto* buttons = new QVBoxLayout;
    auto* row = new QHBoxLayout;
    auto button = [&](const char* name, const QString& caption) {
        auto* b = new QPushButton(caption, this);
        b->setObjectName(QLatin1String(name));
        // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then
        // press one of them.
        b->setAutoDefault(false);
        row->addWidget(b);
        return b;
    };
    m_btnNext = button("btnNext", QStringLiteral("次へ"));
    m_btnPrint = button("btnPrint", QStringLiteral("印刷"));
    m_btnCsv = button("btnCsv", QStringLiteral("CSV保存"));
    QPushButton* close = button("btnClose", QStringLiteral("閉じる"));
    buttons->addLayout(row);
    m_children = new QCheckBox(QStringLiteral("子顧客を含む"), this);
    m_children->setObjectName(QStringLiteral("cbChildren"));
    // Set before the toggled signal is connected below, so the initial state does not start a read
    // of its own.
    m_children->setChecked(m_target.children);
    // A history of a single number has no customer tree to widen, so the box is hidden there.
    m_children->setVisible(!m_target.isNumber());
    buttons->addWidget(m_children, 0, Qt::AlignRight);
    buttons->addStretch(1);
    top->addLayout(buttons);
    layout->addLayout(top);

    m_rows = new DataSet(QStringLiteral("QHistory"), this);
    m_grid = new QTableView(this);
    m_grid->setObjectName(QStringLiteral("HistoryGrid"));
    SetUpGrid(m_grid, kRowHeight);
    m_grid->setItemDelegate(new HistoryGridDelegate(m_grid));
    m_grid->setModel(m_rows);
    layout->addWidget(m_grid, 1);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("lblStatus"));
    m_status->setTextFormat(Qt::PlainText);
    layout->addWidget(m_status);

    connect(m_btnNext, &QPushButton::clicked, this, &TFormHistory::NextPage);
    connect(m_btnPrint, &QPushButton::clicked, this, &TFormHistory::BtnPrintClick);
    connect(m_btnCsv, &QPushButton::clicked, this, &TFormHistory::BtnCsvClick);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    connect(m_children, &QCheckBox::toggled, this, [this](bool on) {
        m_target.children = on;
        Reload();
    });
    // When all rows fit, the scroll bar's maximum is 0, and the end > 0 test keeps that from
    // counting as scrolled to the end. Several value changes at the bottom ask for one page only,
    // since NextPage returns while a page request is out.
    connect(m_grid->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        const int end = m_grid->verticalScrollBar()->maximum();
        if (end > 0 && value >= end && m_hasMore)
            NextPage();
    });
    // Widths and hidden columns come from the model's field list, so they are worked out again
    // whenever the model is reset.
    connect(m_rows, &QAbstractItemModel::modelReset, this, &TFormHistory::applyColumns);

    setWindowTitle(QStringLiteral("通話履歴 ") + targetText());
    m_header[0]->setText(targetText());
    Reload();
}

// The reply callbacks capture this, so requests still out, an export included, are cancelled
// before the members go.
TFormHistory::~TFormHistory()
{
    for (std::uint64_t id : {m_numbersRequest, m_pageRequest, m_headerRequest, m_exportRequest})
        if (id)
            m_database.cancel(id);
}

QLabel* TFormHistory::HeaderLabel(int line) const
{
    return line >= 0 && line < 4 ? m_header[line] : nullptr;
}

// Empty for a customer, whose name is known only once the header reply has come; until then the
// title and first line carry no name.
QString TFormHistory::targetText() const
{
    return m_target.isNumber() ? fromCp932(m_target.telNo) : QString();
}

void TFormHistory::Reload()
{
    // Replies to the old target must not mix with the new ones, so the reads are cancelled and
    // their ids zeroed. An export is left running, as it does not touch the grid's rows.
    for (std::uint64_t* id : {&m_numbersRequest, &m_pageRequest, &m_headerRequest}) {
        if (*id)
            m_database.cancel(*id);
        *id = 0;
    }
    // With m_read at 0 the next page to arrive replaces the grid's rows instead of being added
    // below them. The old rows stay visible until then.
    m_read = 0;
    m_hasMore = false;
    m_error.clear();
    if (m_target.isNumber()) {
        submitPage();
        submitHeader();
        return;
    }
    // The customer's numbers first: the calls are then read by number.
    m_target.numbers.reset();
    DbRequest request;
    request.statements.push_back({HistoryNumbersSql(m_target), HistoryCustomerParams(m_target)});
    setCursor(Qt::BusyCursor);
    m_numbersRequest = m_database.submit(
        DeskDatabase::Lane::Work, std::move(request), this, [this](DbReply& reply) {
            m_numbersRequest = 0;
            // If the read fails or finds more than kHistoryNumbersMax numbers, the target's
            // numbers stay unset; the page and header are requested either way.
            if (reply.ok && !reply.results.empty() &&
                reply.results[0].size() <= kHistoryNumbersMax) {
                std::vector<std::string> numbers;
                for (std::size_t r = 0; r < reply.results[0].size(); ++r)
                    numbers.push_back(reply.results[0].at(r, "TelNo").bytes);
                m_target.numbers = std::move(numbers);
            }
            submitPage();
            submitHeader();
        });
    updateStatus();
}

void TFormHistory::NextPage()
{
    // m_hasMore is false from Reload until the first page has arrived, so this also does nothing
    // while a customer's numbers are being read.
    if (m_pageRequest || !m_hasMore)
        return;
    submitPage();
}

// Continues from m_read, the count of rows already held, so the caller must have made sure that no
// other page request is out; two at once would fetch the same rows.
void TFormHistory::submitPage()
{
    DbRequest request;
    // One row past the page says whether there is another.
    request.statements.push_back(
        {HistoryRowsSql(m_target, m_dm.settings().Driver, m_read, kHistoryPageRows + 1),
         HistoryParams(m_target)});
    request.shape = DataSetShape{"QHistory",
                                 HistoryFields(),
                                 int(DataSet::AfterOpen::MultiRow),
                                 kTextColumns,
                                 m_dm.dbText().euc(),
                                 {},
                                 {}};
    setCursor(Qt::BusyCursor);
    m_btnNext->setEnabled(false);
    m_pageRequest = m_database.submit(DeskDatabase::Lane::Work, std::move(request), this,
                                      [this](DbReply& reply) { pageArrived(reply); });
    updateStatus();
}

void TFormHistory::pageArrived(DbReply& reply)
{
    m_pageRequest = 0;
    // The page's own id is already zero, so Busy tells whether another read, such as the header,
    // still needs the busy cursor.
    if (!Busy())
        unsetCursor();
    // Rows, m_read and m_hasMore stay as they were, so after a failed later page "次へ" asks for the
    // same page again.
    if (!reply.ok || !reply.shaped) {
        m_error = fromCp932(reply.error);
        updateStatus();
        emit pageRead();
        return;
    }
    ShapedResult page = std::move(*reply.shaped);
    DecorateHistoryRows(page);
    // If a page were 100 rows, 101 would be asked for. Getting 101 means there is more: the extra
    // row is cut off, m_read grows by 100, and the next request starts at that row. Getting 100 or
    // fewer means the end is reached.
    m_hasMore = int(page.rows.size()) > kHistoryPageRows;
    if (m_hasMore)
        page.rows.resize(kHistoryPageRows);
    const int count = int(page.rows.size());
    // adopt replaces the model's contents and returns what it held before, which is passed on to
    // the database's discard; append keeps the rows already shown.
    if (m_read == 0)
        m_database.discard(m_rows->adopt(std::move(page)));
    else
        m_rows->append(std::move(page));
    m_read += count;
    m_error.clear();
    updateStatus();
    emit pageRead();
}

// headerArrived picks the results by position, so the order must stay customer, span, totals. The
// current month is taken from the desk's clock.
void TFormHistory::submitHeader()
{
    DbRequest request;
    request.statements.push_back({HistoryCustomerSql(m_target), HistoryCustomerParams(m_target)});
    request.statements.push_back({HistorySpanSql(m_target), HistoryParams(m_target)});
    request.statements.push_back(
        {HistoryTotalsSql(m_target), HistoryTotalsParams(m_target, m_dm.clock().now().date())});
    m_headerRequest = m_database.submit(DeskDatabase::Lane::Work, std::move(request), this,
                                        [this](DbReply& reply) { headerArrived(reply); });
}

// Each result is checked for before it is used, so a reply that broke off part way still fills the
// lines it has data for.
void TFormHistory::headerArrived(DbReply& reply)
{
    m_headerRequest = 0;
    if (!Busy())
        unsetCursor();
    const auto& results = reply.results;
    QString who = targetText();
    m_name.clear();
    if (!results.empty() && !results[0].empty()) {
        const db::RowSet& c = results[0];
        m_name = fromCp932(m_dm.FromDbText(c.at(0, "TokuiNameS").bytes));
        // Only the second code is trimmed: "0012" and "01  " give "0012-01".
        const QString code = fromCp932(c.at(0, "TokuiCode1").bytes) + QLatin1Char('-') +
                             fromCp932(c.at(0, "TokuiCode2").bytes).trimmed();
        who = (who.isEmpty() ? QString() : who + QStringLiteral("　")) + code +
              QStringLiteral("　") + m_name;
    } else if (m_target.isNumber() && !results.empty()) {
        // The customer query ran but found no row for this number, so it is marked as
        // unregistered. If the query gave no result at all, the bare number stays.
        who += QStringLiteral("　（未登録）");
    }
    m_header[0]->setText(who);
    setWindowTitle(QStringLiteral("通話履歴 ") + (m_name.isEmpty() ? targetText() : m_name));

    if (results.size() >= 2 && !results[1].empty()) {
        const db::RowSet& span = results[1];
        m_header[2]->setText(QStringLiteral("最初の通話 ") + callTime(span.at(0, "FirstCall")) +
                             QStringLiteral("　　最後の通話 ") + callTime(span.at(0, "LastCall")));
    }
    if (results.size() >= 3) {
        m_totals = ReadHistoryTotals(results[2]);
        m_header[1]->setText(QStringLiteral("通話 %1 件（発信 %2 件・着信 %3 件）")
                                 .arg(m_totals.calls)
                                 .arg(m_totals.callsOut)
                                 .arg(m_totals.callsIn));
        const QString none = QStringLiteral("—");
        // The flags, not the amounts, choose between a sum and the dash, so a charge of 0 can be
        // told from having no charge on record.
        m_header[3]->setText(QStringLiteral("料金　今月 ") +
                             (m_totals.chargedMonth ? yen(m_totals.chargesMonth) : none) +
                             QStringLiteral("　　累計 ") +
                             (m_totals.charged ? yen(m_totals.charges) : none));
    } else if (!reply.ok) {
        m_header[1]->setText(QStringLiteral("通話の集計を読めません。"));
        m_header[3]->clear();
    }
    // An error already noted, such as the page's, is kept; the header's text is used only when
    // there is none.
    if (!reply.ok && m_error.isEmpty())
        m_error = fromCp932(reply.error);
    updateStatus();
    emit headerRead();
}

// Each visible column takes the wider of its caption plus 8 pixels and its field width in digits
// plus 4. With digits 6 pixels wide, a field of 10 needs 64, which beats a 40 pixel caption's 48.
void TFormHistory::applyColumns()
{
    const QFontMetrics fm(m_grid->font());
    const int charWidth = fm.horizontalAdvance(QLatin1Char('0'));
    for (int c = 0; c < m_rows->fieldCount(); ++c) {
        const FieldSpec& f = m_rows->field(c);
        m_grid->setColumnHidden(c, f.hidden);
        if (f.hidden)
            continue;
        const int caption = fm.horizontalAdvance(f.caption) + 8;
        m_grid->setColumnWidth(c, std::max(caption, f.width * charWidth + 4));
    }
}

// Reading outranks an error, and an error outranks the row count. The buttons follow the request
// ids, so this has to be called after an id or m_hasMore changes.
void TFormHistory::updateStatus()
{
    QString text;
    if (m_pageRequest || m_numbersRequest)
        text = QStringLiteral("読み込み中…");
    else if (!m_error.isEmpty())
        text = QStringLiteral("通話履歴を読めません: ") + m_error;
    else
        text = QStringLiteral("%1 件表示").arg(m_read) +
               (m_hasMore ? QStringLiteral("（続きは「次へ」）") : QString());
    m_status->setText(text);
    m_btnNext->setEnabled(m_hasMore && !m_pageRequest);
    m_btnPrint->setEnabled(!m_exportRequest);
    m_btnCsv->setEnabled(!m_exportRequest);
}

void TFormHistory::BtnPrintClick()
{
    readAll(true);
}

void TFormHistory::BtnCsvClick()
{
    readAll(false);
}

// One export at a time, shared by printing and CSV. It reads from the first call without a page
// limit, whatever the grid has loaded so far, and leaves m_read and the grid's rows alone.
void TFormHistory::readAll(bool forPrint)
{
    if (m_exportRequest)
        return;
    DbRequest request;
    request.statements.push_back(
        {HistoryRowsSql(m_target, m_dm.settings().Driver, 0, 0), HistoryParams(m_target)});
    if (forPrint) {
        request.shape = DataSetShape{"QHistory",
                                     HistoryFields(),
                                     int(DataSet::AfterOpen::MultiRow),
                                     kTextColumns,
                                     m_dm.dbText().euc(),
                                     {},
                                     {}};
    } else {
        // The call log's own columns and conversion: the file is the call log export's.
        request.shape = m_dm.QSyslog()->shape();
    }
    setCursor(Qt::BusyCursor);
    m_exportRequest = m_database.submit(
        DeskDatabase::Lane::Work, std::move(request), this, [this, forPrint](DbReply& reply) {
            m_exportRequest = 0;
            if (!Busy())
                unsetCursor();
            updateStatus();
            // Every way out of this callback emits exportDone, failure included, so a listener is
            // not left waiting.
            if (!reply.ok || !reply.shaped) {
                m_dm.ui().showError(fromCp932(reply.error));
                emit exportDone();
                return;
            }
            // A separate data set holds the full history, so the grid keeps its pages and scroll
            // position.
            DataSet all(QStringLiteral("QHistory"));
            if (forPrint) {
                // The same step pageArrived applies to its rows, so the printout matches the grid.
                // The CSV branch leaves it out to keep the call log's own form.
                DecorateHistoryRows(*reply.shaped);
                all.adopt(std::move(*reply.shaped));
                GridPrint print;
                print.setDataSet(&all);
                print.setColumns(ColumnsOfGrid(*m_grid));
                print.setTitle(QStringLiteral("通話履歴　") +
                               (m_name.isEmpty() ? targetText() : m_name));
                print.setRowHeight(kPrintRowHeight);
                print.setFont(m_grid->font());
                UseListPageEvents(print, m_dm.clock());
                // The print job and its data set are locals of this callback, so a printer set
                // through SetPrinter must be done with both by the time it returns.
                if (printer())
                    printer()(print, this);
                else
                    print.preview(this);
            } else {
                all.adopt(std::move(*reply.shaped));
                // A number gives a name such as TSyslog_03-1234-5678_ followed by the date; a
                // customer is named by its id, as in TSyslog_42_.
                const std::string key =
                    m_target.isNumber() ? m_target.telNo : std::to_string(m_target.tokuiId);
                m_dm.SaveExport(DataSetCsvLines(all, "TelNo"),
                                QStringLiteral("TSyslog_") + fileKey(key) + QLatin1Char('_') +
                                    m_dm.clock().now().date().toString(QStringLiteral("yyMMdd")) +
                                    QStringLiteral(".csv"));
            }
            // Adopting an empty result takes the rows back out of the local data set, so they go
            // to discard rather than being destroyed with it.
            m_database.discard(all.adopt({}));
            emit exportDone();
        });
    updateStatus();
}

} // namespace telvane
