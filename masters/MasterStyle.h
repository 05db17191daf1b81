#pragma once
// The look shared by the master dialogs: teal field labels with white text, the light
// green name boxes beside code-entry fields, the colour of fields that must be filled,
// the grids' column widths from the data sets' field definitions, and Enter on a button.

#include "DeskStyle.h"

#include <QColor>
#include <QString>

class QKeyEvent;
class QLabel;
class QLineEdit;
class QTableView;
class QWidget;

namespace telvane {

class DataSet;

inline const QColor kLabelTeal{0, 128, 128};
inline const QColor kNameBoxGreen{221, 255, 221};

// A field label, 100 by 21 pixels, white text centred on teal.
QLabel* MakeFieldLabel(QWidget* parent, const QString& text, int x, int y, int width = 100);
// A disabled, light green name box bound to a looked-up name.
void MakeNameBox(QLineEdit* edit);
// The tooltip background for a field that must be filled.
void MarkRequired(QLineEdit* edit);
// Hidden columns, and widths in characters (at least the caption), from the data set.
void ApplyColumns(QTableView* grid, const DataSet& set);
// Keeps the data set's current row and the grid's current row together.
void FollowCurrentRow(QTableView* grid, DataSet* set);
// Puts the grid's cursor on the data set's current row (first visible column).
void ShowCurrentRow(QTableView* grid, const DataSet& set);
// Enter (Return or the keypad's) with a button focused in window clicks that button:
// the buttons of these windows are never auto-default, so Qt alone would drop the key.
// True when the key was used (and accepted).
bool ClickFocusedButton(QWidget* window, QKeyEvent* event);

} // namespace telvane
