/*
 * Gives the master dialogs their common look and keeps a grid and its data set on the same row.
 * Colours are set through widget palettes. For grids, moving the cursor updates the data set's
 * current row, and a model reset runs the other way: columns are laid out again, then the cursor
 * is put back on the data set's row. Enter is handled apart from this, for a window's key handler
 * to call.
 */
#include "MasterStyle.h"

#include "DataSet.h"

#include <QAbstractButton>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QToolTip>

#include <algorithm>

namespace telvane {

QLabel* MakeFieldLabel(QWidget* parent, const QString& text, int x, int y, int width)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setGeometry(x, y, width, 21);
    l->setAlignment(Qt::AlignCenter);
    // Without this the label would not paint its Window colour and the teal would not show.
    l->setAutoFillBackground(true);
    QPalette p = l->palette();
    p.setColor(QPalette::Window, kLabelTeal);
    p.setColor(QPalette::WindowText, Qt::white);
    l->setPalette(p);
    return l;
}

void MakeNameBox(QLineEdit* edit)
{
    edit->setEnabled(false);
    QPalette p = edit->palette();
    // A disabled box draws from the Disabled group, which would otherwise grey the text.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Base, kNameBoxGreen);
        p.setColor(group, QPalette::Text, Qt::black);
    }
    edit->setPalette(p);
    edit->setFocusPolicy(Qt::NoFocus);
}

void MarkRequired(QLineEdit* edit)
{
    QPalette p = edit->palette();
    p.setColor(QPalette::Base, QToolTip::palette().color(QPalette::ToolTipBase));
    edit->setPalette(p);
}

void ApplyColumns(QTableView* grid, const DataSet& set)
{
    const QFontMetrics fm(grid->font());
    const int charWidth = fm.horizontalAdvance(QLatin1Char('0'));
    for (int c = 0; c < set.fieldCount(); ++c) {
        const FieldSpec& f = set.field(c);
        grid->setColumnHidden(c, f.hidden);
        if (f.hidden)
            continue;
        const QString caption = f.caption.isEmpty() ? QString::fromStdString(f.name) : f.caption;
        const int captionWidth = fm.horizontalAdvance(caption) + 12;
        // A field without a width counts as 10 characters: with digits 7 pixels wide that is 76,
        // and a caption of 80 pixels plus 12 wins with 92.
        const int chars = (f.width > 0 ? f.width : 10) * charWidth + 6;
        grid->setColumnWidth(c, std::max(captionWidth, chars));
    }
}

void ShowCurrentRow(QTableView* grid, const DataSet& set)
{
    const int row = set.currentRow();
    if (row < 0)
        return;
    // The cursor goes to a column the user can see, so ApplyColumns has to run before this.
    int column = 0;
    while (column < set.fieldCount() && grid->isColumnHidden(column))
        ++column;
    grid->setCurrentIndex(set.index(row, column));
    grid->scrollTo(set.index(row, column));
}

void FollowCurrentRow(QTableView* grid, DataSet* set)
{
    // The grid must already have its model: there is no selection model before setModel, and a
    // later setModel replaces the one connected here.
    QObject::connect(grid->selectionModel(), &QItemSelectionModel::currentRowChanged, grid,
                     [set](const QModelIndex& current) {
                         if (current.isValid())
                             set->setCurrentRow(current.row());
                     });
    QObject::connect(set, &QAbstractItemModel::modelReset, grid, [grid, set] {
        ApplyColumns(grid, *set);
        ShowCurrentRow(grid, *set);
    });
}

bool ClickFocusedButton(QWidget* window, QKeyEvent* event)
{
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)
        return false;
    // The keypad's Enter carries KeypadModifier, so that one is let through; Shift, Ctrl or Alt
    // with Enter is left to others.
    if (event->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier))
        return false;
    auto* button = qobject_cast<QAbstractButton*>(window->focusWidget());
    if (!button || !button->isVisible() || !button->isEnabled())
        return false;
    // Accepted first, because click() runs the button's slots before it returns, and these may
    // close the window.
    event->accept();
    button->click();
    return true;
}

} // namespace telvane
