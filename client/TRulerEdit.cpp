/*
 * A plain-text editor that keeps a column ruler in its top viewport margin and turns wheel
 * movement into whole lines. ColumnRuler asks ColumnX where each tick belongs, so the ticks follow
 * the editor's font and horizontal scroll; scrolling, resizing and font changes each trigger its
 * repaint. wheelEvent works apart from this and carries the unused part of a turn in m_wheelRest.
 */
#include "TRulerEdit.h"

#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QWheelEvent>

#include <algorithm>

namespace telvane {
namespace {

constexpr int kWheelStep = 120; // one notch of an ordinary mouse wheel

// Ticks at every column, longer ones at every fifth, and the column number at every tenth.
class ColumnRuler : public QWidget
{
public:
    explicit ColumnRuler(TRulerEdit* edit) : QWidget(edit), m_edit(edit)
    {
        setObjectName(QStringLiteral("Ruler1"));
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::Window);
    }

    int preferredHeight() const { return rulerFont().pixelSize() + 8; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setFont(rulerFont());
        p.setPen(palette().color(QPalette::WindowText));
        const int bottom = height() - 1;
        p.drawLine(0, bottom, width(), bottom);
        const int charWidth = QFontMetrics(m_edit->font()).horizontalAdvance(QLatin1Char('0'));
        // A width of zero would divide by zero below.
        if (charWidth <= 0)
            return;
        // Starts at the first column in sight: with column 0 at x = -50 and 8 pixels per
        // character, 50 / 8 gives column 6, at x = -2. When column 0 lies right of the edge, max
        // holds the start at 0.
        int column = std::max(0, (0 - m_edit->ColumnX(0)) / charWidth);
        for (int x = m_edit->ColumnX(column); x < width(); x = m_edit->ColumnX(++column)) {
            if (column % 10 == 0) {
                p.drawLine(x, bottom, x, bottom - 6);
                if (column > 0)
                    p.drawText(x + 2, bottom - 3, QString::number(column));
            } else {
                p.drawLine(x, bottom, x, bottom - (column % 5 == 0 ? 4 : 2));
            }
        }
    }

private:
    static QFont rulerFont()
    {
        QFont f;
        f.setPixelSize(9);
        return f;
    }

    TRulerEdit* m_edit;
};

} // namespace

TRulerEdit::TRulerEdit(QWidget* parent) : QPlainTextEdit(parent), m_ruler(new ColumnRuler(this))
{
    setLineWrapMode(QPlainTextEdit::NoWrap);
    // Must come before placeRuler, which takes the ruler's height from this margin.
    setViewportMargins(0, static_cast<ColumnRuler*>(m_ruler)->preferredHeight(), 0, 0);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, m_ruler,
            qOverload<>(&QWidget::update));
    placeRuler();
}

int TRulerEdit::ColumnX(int column) const
{
    // The width stays fractional and only the sum is rounded, so errors do not add up: at 7.2
    // pixels, column 10 lies at 72, not 70.
    const qreal charWidth = QFontMetricsF(font()).horizontalAdvance(QLatin1Char('0'));
    const qreal textLeft =
        blockBoundingGeometry(document()->firstBlock()).translated(contentOffset()).left() +
        document()->documentMargin();
    // The ruler and the viewport start at the same x inside the editor.
    return qRound(textLeft + column * charWidth) + viewport()->x() - m_ruler->x();
}

void TRulerEdit::placeRuler()
{
    const QRect r = contentsRect();
    m_ruler->setGeometry(r.left(), r.top(), r.width(), viewportMargins().top());
    m_ruler->update();
}

void TRulerEdit::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    placeRuler();
}

void TRulerEdit::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        m_ruler->update();
}

void TRulerEdit::wheelEvent(QWheelEvent* event)
{
    const int delta = event->angleDelta().y();
    if (delta == 0) {
        QPlainTextEdit::wheelEvent(event); // a sideways wheel
        return;
    }
    // Fine-grained wheels and touch pads add up to whole notches; a notch is one line.
    if ((m_wheelRest > 0) != (delta > 0))
        m_wheelRest = 0;
    // Three movements of 50 make 50, 100, 150: the third scrolls one line and leaves 30. Division
    // truncates toward zero, so downward turns work alike with negative values.
    m_wheelRest += delta;
    const int lines = m_wheelRest / kWheelStep;
    m_wheelRest -= lines * kWheelStep;
    QScrollBar* bar = verticalScrollBar();
    // A positive delta means up, hence the minus; setValue keeps the result within the bar's
    // range.
    bar->setValue(bar->value() - lines);
    event->accept();
}

} // namespace telvane
