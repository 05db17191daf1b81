/*
 * Shows an open data set in a modal grid and returns the picked row as a map of texts. The data
 * set itself is the grid's model, and the choice travels through its current row: the dialog
 * reports just accept or reject, and RunSelection reads the row after exec returns. SetList must
 * run before the dialog is shown, since the constructor builds the grid without a model.
 */
#include "TFormSelect.h"

#include "DataSet.h"
#include "DbStep.h"
#include "MasterStyle.h"
#include "TDM1.h"
#include "TVkDBSearch.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QTableView>

namespace telvane {

TFormSelect::TFormSelect(TDM1& dm, QWidget* parent) : QDialog(parent), m_dm(dm)
{
    setObjectName(QStringLiteral("FormSelect"));
    // Lets the parent's font and palette reach this window; without it Qt stops both at the window
    // boundary.
    setAttribute(Qt::WA_WindowPropagation);
    setWindowTitle(QStringLiteral("選択"));
    setFixedSize(399, 408);

    m_grid = new QTableView(this);
    m_grid->setObjectName(QStringLiteral("DBGrid1"));
    m_grid->setGeometry(0, 0, 399, 360);
    SetUpGrid(m_grid, 20);
    m_grid->installEventFilter(this);
    connect(m_grid, &QTableView::doubleClicked, this, &QDialog::accept);

    m_btnPrint = new QPushButton(QStringLiteral("検索"), this);
    m_btnPrint->setObjectName(QStringLiteral("BtnPrint"));
    m_btnPrint->setGeometry(12, 372, 75, 25);
    m_btnPrint->setFocusPolicy(Qt::ClickFocus); // skipped by Tab
    // Push buttons in a QDialog are auto-default and would take Enter by themselves; with that
    // off, eventFilter and keyPressEvent decide what Enter does.
    m_btnPrint->setAutoDefault(false);
    m_bitBtn1 = new QPushButton(QStringLiteral("OK"), this);
    m_bitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    m_bitBtn1->setGeometry(224, 372, 75, 25);
    m_bitBtn1->setAutoDefault(false);
    m_bitBtn2 = new QPushButton(QStringLiteral("中止"), this);
    m_bitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    m_bitBtn2->setGeometry(312, 372, 75, 25);
    m_bitBtn2->setAutoDefault(false);
    connect(m_btnPrint, &QPushButton::clicked, this, &TFormSelect::BtnPrintClick);
    connect(m_bitBtn1, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_bitBtn2, &QPushButton::clicked, this, &QDialog::reject);

    m_search = new TVkDBSearch(dm.ui(), this);
    m_search->SearchGrid = m_grid;
    m_search->SearchType = TSearchType::stAll;
}

TFormSelect::~TFormSelect() = default;

void TFormSelect::SetList(DataSet* list)
{
    m_list = list;
    m_grid->setModel(list);
    ApplyColumns(m_grid, *list);
    FollowCurrentRow(m_grid, list);
    // The list always opens on its first row.
    list->setCurrentRow(0);
    ShowCurrentRow(m_grid, *list);
    m_grid->setFocus();
}

void TFormSelect::BtnPrintClick()
{
    m_search->OwnerForm = this;
    m_search->SearchColumnIndex = 0;
    m_search->DoSearch();
    m_grid->setFocus();
}

bool TFormSelect::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_grid && event->type() == QEvent::KeyPress) {
        const auto key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            accept();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TFormSelect::keyPressEvent(QKeyEvent* event)
{
    if (!ClickFocusedButton(this, event))
        QDialog::keyPressEvent(event);
}

std::optional<ChosenRow> RunSelection(TDM1& dm, DataSet* list, QWidget* parent)
{
    // Opened before the dialog exists, so a throw leaves no window behind.
    OpenStep(dm, parent, *list);
    std::optional<ChosenRow> chosen;
    {
        // The inner block destroys the dialog, and with it the grid that uses the list as its
        // model, before the list is closed.
        TFormSelect dialog(dm, parent);
        dialog.SetList(list);
        // OK without a current row counts as no choice.
        if (dialog.exec() == QDialog::Accepted && list->currentRow() >= 0) {
            ChosenRow row;
            // The texts are copied out now because the list is closed below.
            for (int f = 0; f < list->fieldCount(); ++f)
                row[list->field(f).name] = list->text(list->currentRow(), f);
            chosen = std::move(row);
        }
    }
    list->close();
    return chosen;
}

} // namespace telvane
