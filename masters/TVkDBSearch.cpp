/*
 * Finds a text fragment in the DataSet behind a table view, one match per press. DoSearch keeps a
 * modal window open whose button passes the typed text to SearchStep, which lets FindNextRow scan
 * and then makes the result the current row of both the set and the grid. That current row is the
 * only memory between presses, so the next press goes on from wherever the row stands.
 */
#include "TVkDBSearch.h"

#include "Cp932.h"
#include "Cp932Qt.h"
#include "DataSet.h"
#include "UiSeam.h"

#include <QDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>

namespace telvane {
namespace {

bool rowMatches(const DataSet& set, int row, std::string_view needle, int column)
{
    if (column >= 0)
        return Cp932Contains(set.text(row, column), needle);
    for (int f = 0; f < set.fieldCount(); ++f) {
        if (Cp932Contains(set.text(row, f), needle))
            return true;
    }
    return false;
}

} // namespace

int FindNextRow(const DataSet& set, int current, std::string_view needle, int column)
{
    const int count = set.recordCount();
    // An empty needle finds nothing.
    if (count == 0 || needle.empty())
        return -1;
    if (current < 0 || current >= count)
        current = count - 1; // no current row: the scan starts at the first row
    // The last step comes back to the starting row: with 5 rows and current 3 the order is 4, 0,
    // 1, 2, 3. A single match is therefore found again on every press.
    for (int step = 1; step <= count; ++step) {
        const int row = (current + step) % count;
        if (rowMatches(set, row, needle, column))
            return row;
    }
    return -1;
}

TVkDBSearch::TVkDBSearch(UiSeam& ui, QObject* parent) : QObject(parent), m_ui(ui) {}

TVkDBSearch::~TVkDBSearch() = default;

DataSet* TVkDBSearch::dataSet() const
{
    // Gives null when the grid is gone or its model is of another class, such as a proxy;
    // SearchStep then does nothing.
    return SearchGrid ? qobject_cast<DataSet*>(SearchGrid->model()) : nullptr;
}

bool TVkDBSearch::SearchStep(const QString& text)
{
    DataSet* set = dataSet();
    if (!set)
        return false;
    const int column = SearchType == TSearchType::stField ? SearchColumnIndex : -1;
    // Display updates are held while scanning, so the grid repaints once.
    SearchGrid->setUpdatesEnabled(false);
    const int row = FindNextRow(*set, set->currentRow(), toCp932(text), column);
    const bool found = row >= 0;
    const int target = found ? row : 0;
    // An empty set has no first row to fall back to.
    if (set->recordCount() > 0) {
        set->setCurrentRow(target);
        int col = 0;
        // The current cell is put in the first column that is not hidden, so the view can show it.
        while (col < set->columnCount() && SearchGrid->isColumnHidden(col))
            ++col;
        SearchGrid->setCurrentIndex(set->index(target, col));
        SearchGrid->scrollTo(set->index(target, col));
    }
    // Turned on again before the message box, so the grid already shows its new row while the box
    // waits.
    SearchGrid->setUpdatesEnabled(true);
    if (!found)
        m_ui.messageBox(QString(), QStringLiteral("見つかりませんでした。"),
                        UiSeam::Icon::Information);
    return found;
}

void TVkDBSearch::DoSearch()
{
    if (!SearchGrid)
        return;
    const DataSet* set = dataSet();
    QPalette saved;
    // A coloured grid background tells the user that only one column is searched; the old palette
    // comes back when the window closes.
    if (SearchType == TSearchType::stField) {
        saved = SearchGrid->palette();
        QPalette aqua = saved;
        aqua.setColor(QPalette::Base, QColor(0, 255, 255));
        SearchGrid->setPalette(aqua);
    }

    QDialog window(OwnerForm ? OwnerForm.data() : SearchGrid->window());
    m_window = &window;
    window.setObjectName(QStringLiteral("VkDBSearchWindow"));
    window.setWindowTitle(QStringLiteral("検索(部分一致)"));
    window.setFixedSize(180, 110);
    if (QWidget* owner = OwnerForm ? OwnerForm.data() : SearchGrid->window()) {
        const QRect g = owner->frameGeometry();
        // The right edge ends 20 pixels inside the owner's: an owner at 100 that is 800 wide gives
        // 700 for the left edge and 880 for the right.
        window.move(g.left() + g.width() - 180 - 20, g.top() + 20);
    }

    auto* edit = new QLineEdit(&window);
    edit->setObjectName(QStringLiteral("SearchEdit"));
    edit->setGeometry(10, 20, 150, 21);
    // The input method follows SearchColumnIndex in both search types; a column that holds no text
    // asks for Latin input.
    const bool textField = set && SearchColumnIndex >= 0 && SearchColumnIndex < set->fieldCount() &&
                           (set->fieldType(SearchColumnIndex) == db::ColumnType::Text ||
                            set->fieldType(SearchColumnIndex) == db::ColumnType::FixedText);
    edit->setInputMethodHints(textField ? Qt::ImhNone : Qt::ImhPreferLatin);

    auto* search = new QPushButton(QStringLiteral("検索"), &window);
    search->setObjectName(QStringLiteral("SearchButton"));
    search->setGeometry(10, 50, 70, 25);
    // Enter in the edit box presses this button, and since it does not close the window, repeated
    // Enter walks through the matches.
    search->setDefault(true);
    auto* close = new QPushButton(QStringLiteral("閉じる"), &window);
    close->setObjectName(QStringLiteral("CloseButton"));
    close->setGeometry(90, 50, 70, 25);
    close->setAutoDefault(false);
    connect(search, &QPushButton::clicked, this, [this, edit] { SearchStep(edit->text()); });
    connect(close, &QPushButton::clicked, &window, &QDialog::reject);
    edit->setFocus();
    window.exec();
    m_window = nullptr;

    if (SearchType == TSearchType::stField)
        SearchGrid->setPalette(saved);
}

} // namespace telvane
