#pragma once
// The mail memo's body: a plain-text editor in a monospaced font with a column ruler
// along its top edge, scrolled by exactly one line for each step of the mouse wheel.

#include <QPlainTextEdit>

namespace telvane {

class TRulerEdit : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit TRulerEdit(QWidget* parent = nullptr);

    // The ruler strip above the text (a child of the editor, object name "Ruler1").
    QWidget* Ruler() const { return m_ruler; }
    // Where character column `column` (0 = the first) begins, in the ruler's coordinates,
    // with the text's present horizontal scroll.
    int ColumnX(int column) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void placeRuler();

    QWidget* m_ruler;
    int m_wheelRest = 0; // eighths of a degree not yet turned into a line
};

} // namespace telvane
