#pragma once
// The grid search: a small window at the top right of its form; each press of "検索"
// moves the grid's current row to the next row holding the typed fragment, wrapping
// around at the end of the list. The grid's model must be a DataSet.

#include "Cp932.h" // Cp932Contains: the search's match rule

#include <QObject>
#include <QPointer>
#include <QString>

#include <string>
#include <string_view>

class QTableView;
class QWidget;

namespace telvane {

class DataSet;
class UiSeam;

enum class TSearchType
{
    stField = 0,
    stAll = 1,
};

// The row a search step lands on: from the row after current to the end, then from the
// first row up to current itself. columns < 0: every field of the set (hidden ones too);
// else only that field. -1 when no row matches.
int FindNextRow(const DataSet& set, int current, std::string_view needle, int column = -1);

class TVkDBSearch : public QObject
{
    Q_OBJECT

public:
    TVkDBSearch(UiSeam& ui, QObject* parent = nullptr);
    ~TVkDBSearch() override;

    QPointer<QWidget> OwnerForm;
    QPointer<QTableView> SearchGrid;
    TSearchType SearchType = TSearchType::stAll;
    int SearchColumnIndex = 0;

    // Opens the search window modally; returns when it closes.
    void DoSearch();
    // One press of "検索" with the given text: moves the grid's current row to the match,
    // or to the first row with "見つかりませんでした。". True when a row matched.
    bool SearchStep(const QString& text);
    // The window while DoSearch runs (for tests), else nullptr.
    QWidget* SearchWindow() const { return m_window; }

private:
    DataSet* dataSet() const;

    UiSeam& m_ui;
    QPointer<QWidget> m_window;
};

} // namespace telvane
