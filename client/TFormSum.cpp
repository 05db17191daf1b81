#include "TFormSum.h"

#include "DeskDatabase.h"
#include "Desktop.h"
#include "GridPrint.h"
#include "IniFile.h"
#include "TDM1.h"

#include <QApplication>
#include <QButtonGroup>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace telvane {
namespace {

constexpr int kPanelHeight = 80;
// The groups start at 4 and are 72 high, so they end at 76 and leave the same 4 pixels free at the
// bottom of the 80-pixel panel.
constexpr int kGroupTop = 4;
constexpr int kGroupHeight = 72;
constexpr int kRowHeight = 17;
constexpr int kPrintRowHeight = 50; // 5.0 mm

// QAccount's columns as the grid shows them, and their widths in pixels (TELNO's
// follows the grouping).
enum Column
{
    // These values index both the model's columns and kWidths, so their order has to match the
    // setFields list in the constructor. ColCount is the last column, index 5, holding the number
    // of calls; the number of columns is ColCount + 1.
    ColCode1,
    ColCode2,
    ColName,
    ColTelNo,
    ColAccount,
    ColCount
};
// The 120 for TELNO is only a starting value: applyColumns replaces it or hides the column.
const int kWidths[] = {60, 30, 170, 120, 80, 80};

// Charges and counts stand right-aligned, as numbers do in a grid.
class SumGridDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        // The base call fills the option from the model, alignment included, so the override has
        // to come after it.
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.column() == ColAccount || index.column() == ColCount)
            option->displayAlignment = Qt::AlignRight | Qt::AlignVCenter;
    }
};

// checkedId() is -1 when no button is checked; that counts as the first choice, so callers get an
// index they can store and query with.
int position(const QButtonGroup* group)
{
    return std::max(0, group->checkedId());
}

} // namespace

TFormSum::TFormSum(TDM1& dm, QWidget* parent, DeskDatabase* database)
    : QDialog(parent), m_dm(dm), m_database(database)
{
    setObjectName(QStringLiteral("FormSum"));
    setWindowTitle(QStringLiteral("集計"));
    setFont(PGothicFont(12));
    resize(612, 402);
    CentreOnScreen(*this);

    DataSet* account = m_dm.QAccount();
    // Codes and numbers print whole; a long name ends in "…".
    account->setFields({{"TokuiCode1", QStringLiteral("ｺｰﾄﾞ"), 0, false, true},
                        {"TokuiCode2", QStringLiteral("枝番"), 0, false, true},
                        {"TokuiNameS", QStringLiteral("相手先")},
                        {"TELNO", QStringLiteral("TEL"), 0, false, true},
                        {"ACCOUNT", QStringLiteral("料金")},
                        {"C", QStringLiteral("回数")}});

    m_panel = new QWidget(this);
    m_panel->setObjectName(QStringLiteral("Panel1"));
    m_panel->setFixedHeight(kPanelHeight);

    const int labelWidth = 22;
    int x = 4;
    addLabel(QStringLiteral("抽出"), x, kGroupHeight);
    x += labelWidth + 2;
    m_rg1 = addGroup(
        "rg1", QStringLiteral("日付範囲"),
        {QStringLiteral("すべて"), QStringLiteral("今月のみ"), QStringLiteral("先月のみ")}, x, 92);
    x += 92 + 2;
    m_rg3 = addGroup(
        "rg3", QStringLiteral("区分"),
        {QStringLiteral("全て"), QStringLiteral("送信のみ"), QStringLiteral("受信のみ")}, x, 92);
    x += 92 + 6;
    addLabel(QStringLiteral("並び"), x, kGroupHeight);
    x += labelWidth + 2;
    m_rg2 =
        addGroup("rg2", QStringLiteral("並び順"),
                 {QStringLiteral("相手先"), QStringLiteral("料金"), QStringLiteral("回数")}, x, 80);
    x += 80 + 6;
    addLabel(QStringLiteral("集計"), x, kGroupHeight);
    x += labelWidth + 2;
    m_rg4 = addGroup(
        "rg4", QStringLiteral("集計"),
        {QStringLiteral("電話番号"), QStringLiteral("相手先"), QStringLiteral("相手先(親)")}, x,
        100);
    x += 100 + 8;

    auto* btnPrint = new QPushButton(QStringLiteral("印刷"), m_panel);
    btnPrint->setObjectName(QStringLiteral("btnPrint"));
    btnPrint->setGeometry(x, 28, 54, 28);
    auto* btnBack = new QPushButton(QStringLiteral("戻る"), m_panel);
    btnBack->setObjectName(QStringLiteral("btnBack"));
    btnBack->setGeometry(x + 58, 28, 54, 28);
    btnPrint->setAutoDefault(false);
    btnBack->setAutoDefault(false);
    connect(btnPrint, &QPushButton::clicked, this, &TFormSum::BtnPrintClick);
    connect(btnBack, &QPushButton::clicked, this, &QDialog::reject);

    m_grid = new QTableView(this);
    m_grid->setObjectName(QStringLiteral("DBGrid1"));
    SetUpGrid(m_grid, kRowHeight);
    m_grid->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    m_grid->horizontalHeader()->setMinimumSectionSize(8);
    m_grid->setItemDelegate(new SumGridDelegate(m_grid));
    m_grid->setModel(account);
    connect(account, &QAbstractItemModel::modelReset, this, &TFormSum::applyColumns);
    connect(m_grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid())
                    m_dm.QAccount()->setCurrentRow(current.row());
            });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_panel);
    layout->addWidget(m_grid, 1);

    for (QButtonGroup* g : {m_rg1, m_rg2, m_rg3, m_rg4})
        connect(g, &QButtonGroup::idClicked, this, [this] { RefreshSummary(); });
}

TFormSum::~TFormSum() = default;

QLabel* TFormSum::addLabel(const QString& text, int x, int height)
{
    // White on teal, the characters stacked.
    auto* label = new QLabel(m_panel);
    label->setTextFormat(Qt::PlainText);
    // Splitting at the empty string yields single characters with empty parts at both ends; those
    // are skipped, or the label would gain blank lines.
    label->setText(text.split(QString(), Qt::SkipEmptyParts).join(QLatin1Char('\n')));
    label->setAlignment(Qt::AlignCenter);
    label->setAutoFillBackground(true);
    QPalette p = label->palette();
    p.setColor(QPalette::Window, QColor(0, 128, 128));
    p.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(p);
    // Starts 6 pixels lower than the group boxes and is 6 shorter, so both end at the same height.
    label->setGeometry(x, kGroupTop + 6, 22, height - 6);
    return label;
}

// Each button's id is its index in items. That number is what the settings file stores and what
// the summary query receives, so reordering the items changes the meaning of saved values.
QButtonGroup* TFormSum::addGroup(const char* name, const QString& caption, const QStringList& items,
                                 int x, int width)
{
    auto* box = new QGroupBox(caption, m_panel);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(x, kGroupTop, width, kGroupHeight);
    auto* group = new QButtonGroup(box);
    group->setObjectName(QLatin1String(name));
    for (int i = 0; i < items.size(); ++i) {
        auto* b = new QRadioButton(items[i], box);
        // Rows start at 17, 35 and 53; the third ends at 70, so a box 72 high has no room for a
        // fourth.
        b->setGeometry(8, 17 + i * 18, width - 12, 17);
        group->addButton(b, i);
    }
    return group;
}

void TFormSum::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A dialog can receive several show events; the settings are loaded on the first only, so a
    // later one does not overwrite the user's choices.
    if (!m_shown) {
        m_shown = true;
        FormShow();
    }
}

void TFormSum::FormShow()
{
    // Must run before the positions are restored, because the clamp below counts the buttons still
    // present. With the third choice gone, a stored 2 becomes 1.
    if (m_dm.settings().HideVexo) {
        if (QAbstractButton* parent = m_rg4->button(2)) {
            m_rg4->removeButton(parent);
            delete parent;
        }
    }
    const IniFile ini(m_dm.iniPath());
    const std::pair<QButtonGroup*, const char*> keys[] = {
        {m_rg1, "Date"}, {m_rg2, "Sort"}, {m_rg3, "Kubun"}, {m_rg4, "Syukei"}};
    for (const auto& [group, key] : keys) {
        const int last = int(group->buttons().size()) - 1;
        // Beyond the last item: the last; a negative value: the first.
        const int at = std::clamp(ini.readInteger("SUM", key, 0), 0, last);
        group->button(at)->setChecked(true);
    }
    RefreshSummary();
}

// Can be called with no read pending: the cancel is skipped, and clearing the id and the cursor
// does no harm. Busy() is false afterwards.
void TFormSum::cancelRead()
{
    if (m_request && m_database)
        m_database->cancel(m_request);
    m_request = 0;
    unsetCursor();
}

void TFormSum::RefreshSummary()
{
    if (m_database) {
        cancelRead();
        // The earlier rows (a large summary's) are freed on the worker.
        m_database->discard(m_dm.QAccount()->release());
        DbRequest request;
        request.read =
            m_dm.PrepareSummary(position(m_rg1), position(m_rg2), position(m_rg3), position(m_rg4));
        request.shape = m_dm.QAccount()->shape();
        setCursor(Qt::BusyCursor);
        m_request = m_database->submit(
            DeskDatabase::Lane::Work, std::move(request), this, [this](DbReply& reply) {
                m_request = 0;
                unsetCursor();
                // A failure leaves the grid empty, without a message.
                // The earlier rows (a large summary's) are
                // freed on the worker.
                if (reply.ok && reply.shaped)
                    m_database->discard(m_dm.QAccount()->adopt(std::move(*reply.shaped)));
                applyColumns();
            });
        return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_dm.RefreshSummary(position(m_rg1), position(m_rg2), position(m_rg3), position(m_rg4));
    QApplication::restoreOverrideCursor();
    applyColumns();
}

// Called after a model reset and after either kind of read, so it must bear being run repeatedly
// and at moments when the dataset does not have its six columns.
void TFormSum::applyColumns()
{
    if (m_grid->model()->columnCount() != ColCount + 1)
        return;
    for (int c = ColCode1; c <= ColCount; ++c)
        m_grid->setColumnWidth(c, kWidths[c]);
    // A width of zero or less means the grouping has no number to show, and the column is hidden.
    // A positive width replaces the one the loop has just set.
    const int telNo = m_dm.SummaryTelNoWidth();
    m_grid->setColumnHidden(ColTelNo, telNo <= 0);
    if (telNo > 0)
        m_grid->setColumnWidth(ColTelNo, telNo);
}

void TFormSum::BtnPrintClick()
{
    DataSet* account = m_dm.QAccount();
    if (!account->isOpen() || account->isEmpty())
        return;
    // Moves both the dataset and the grid's selection to the first row before the grid is handed
    // to the preview.
    account->setCurrentRow(0);
    m_grid->selectRow(0);
    PreviewGrid(*m_grid, QStringLiteral("集計表"), kPrintRowHeight, m_dm.clock(), this);
}

// accept, reject and the title bar's close button all arrive here, so the positions are stored
// however the window closes.
void TFormSum::done(int result)
{
    IniFile ini(m_dm.iniPath());
    ini.writeInteger("SUM", "Date", position(m_rg1));
    ini.writeInteger("SUM", "Sort", position(m_rg2));
    ini.writeInteger("SUM", "Kubun", position(m_rg3));
    ini.writeInteger("SUM", "Syukei", position(m_rg4));
    // The read is cancelled before QAccount is emptied, so that it does not refill the dataset of
    // a closing window. The base call stands last because it hides the dialog and ends exec().
    cancelRead();
    if (m_database)
        m_database->discard(m_dm.QAccount()->release());
    else
        m_dm.QAccount()->close();
    QDialog::done(result);
}

} // namespace telvane
