#pragma once
// The desk's print-preview component for data grids: renders the visible columns of a
// DataSet into pages with a header, a footer and a per-cell hook, and shows them in a
// preview window that can send them to a printer.
//
// Page coordinates are units of 0.1 mm from the top left corner of the paper (A4
// portrait unless the printer says otherwise). A page holds, from the top margin down, the
// title row (the column captions) and as many data rows of rowHeight() as fit above the
// bottom margin; the header event runs at the header margin below the top edge, the
// footer event at the footer margin above the bottom edge.
//
// Column widths come in screen pixels (96 per inch, as the grid shows them). Nothing is
// cut without a mark: a table wider than the paper between the margins is scaled down to
// fit, its text with it, but never below kMinTextUnits (8 pt); a table still too wide
// narrows the columns whose text may be cut, to half their width at most, and beyond
// that prints its columns in bands, page after page, each band led by the first column
// (preferredOrientation() turns such a list landscape first). A column marked whole
// (numbers, codes) widens to its longest value; any other text that does not fit its cell
// ends in "…", cut between characters.

#include "DataSet.h"

#include <QColor>
#include <QFont>
#include <QPageLayout>
#include <QPageSize>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

class QPainter;
class QPrinter;
class QTableView;
class QWidget;

namespace telvane {

class Clock;

struct PrintColumn
{
    std::string field; // the data set's field, matched without case
    QString title;
    int width = 0; // screen pixels; 0 prints nothing of the column
    bool visible = true;
    bool whole = false; // never cut: the column widens to its longest value
};

// The smallest text the component prints, in page units: 8 pt.
inline constexpr int kMinTextUnits = 29;

// The visible columns of a grid over a DataSet, in the order the grid shows them, with
// its captions and pixel widths; fields marked whole and number columns print whole. A
// grid over another model gives no columns.
std::vector<PrintColumn> ColumnsOfGrid(const QTableView& grid);

// What the page events may draw with: a painter in page units with the operations the
// header, footer and cell hooks use.
class PrintCanvas
{
public:
    PrintCanvas(QPainter& painter, int pageWidth, int pageHeight, int rightMargin);

    QPainter& painter() { return m_painter; }
    int pageWidth() const { return m_pageWidth; }
    int pageHeight() const { return m_pageHeight; }
    int rightMargin() const { return m_rightMargin; }

    void setFontHeight(int units);
    void setFontColor(const QColor& color);
    void setFontName(const QString& family);
    void setFont(const QFont& font); // keeps the current height
    void setBrushColor(const QColor& color) { m_brush = color; }
    void fillRect(const QRect& rect);
    // Text in the current font: centred on x with its middle on y; centred on x with
    // its bottom (descent included) on y; centred on x with its top on y; ending at x with
    // its top on y.
    void textCentred(int x, int y, const QString& text);
    void textCentredAbove(int x, int y, const QString& text);
    void textCentredBelow(int x, int y, const QString& text);
    void textRightAligned(int x, int y, const QString& text);

private:
    void applyFont();

    QPainter& m_painter;
    int m_pageWidth;
    int m_pageHeight;
    int m_rightMargin;
    QFont m_font;
    QColor m_fontColor = Qt::black;
    QColor m_brush = Qt::white;
};

class GridPrint
{
public:
    struct Margins
    {
        int left = 100;
        int top = 150;
        int right = 50;
        int bottom = 150;
        int header = 130;
        int footer = 130;
    };

    // page is 1-based; y is the header line (header margin) or the footer line (page
    // height less the footer margin).
    using PageEvent = std::function<void(PrintCanvas& canvas, int page, int y)>;
    // Runs before a cell's text is drawn. rowOnPage is 0 for the title row, 1.. for data
    // rows; recordNo is 0 for the title row, else the record's number counted from 1 at
    // the data set's first row, across pages; column counts the printed columns from 0.
    using CellEvent = std::function<void(PrintCanvas& canvas, const QRect& cell, int rowOnPage,
                                         int recordNo, int column)>;

    // Not owned: the data set must stay open and alive while the component renders.
    void setDataSet(const DataSet* set)
    {
        m_set = set;
        m_measured.clear();
    }
    void setColumns(std::vector<PrintColumn> columns)
    {
        m_columns = std::move(columns);
        m_measured.clear();
    }
    const std::vector<PrintColumn>& columns() const { return m_columns; }
    void setTitle(const QString& title) { m_title = title; }
    const QString& title() const { return m_title; }
    void setRowHeight(int units) { m_rowHeight = units > 0 ? units : 50; }
    int rowHeight() const { return m_rowHeight; }
    // The cells' font; its pixel size is read as screen pixels (96 per inch).
    void setFont(const QFont& font)
    {
        m_font = font;
        m_measured.clear();
    }
    const QFont& font() const { return m_font; }
    void setMargins(const Margins& margins) { m_margins = margins; }
    const Margins& margins() const { return m_margins; }
    void setLineWidths(int frame, int cell)
    {
        m_frameLine = frame;
        m_cellLine = cell;
    }

    PageEvent OnHeader;
    PageEvent OnFooter;
    CellEvent OnBeforeCell;

    // Data rows per page for a page height in units (at least 1).
    int rowsPerPage(int pageHeight) const;
    // Pages for the data set's rows on a page of that size (at least 1: an empty set
    // prints its title row): the pages of rows times the bands of columns.
    int pageCount(int pageWidth, int pageHeight) const;
    // Portrait when the table fits the paper's width at full size, else landscape.
    QPageLayout::Orientation preferredOrientation(const QPageSize& size) const;
    // The cells' text height in page units on a page of that width (never below
    // kMinTextUnits), and the bands of printed columns, as indexes into the printed
    // (visible) columns.
    int textUnits(int pageWidth) const;
    std::vector<std::vector<int>> bands(int pageWidth) const;
    // Draws page `page` (1-based) on a painter already in page units.
    void renderPage(QPainter& painter, int page, int pageWidth, int pageHeight) const;
    // Pages for the data set's rows on the printer's paper.
    int pageCount(const QPrinter& printer) const;
    // Renders the pages to the printer (full-page mode, units from its resolution): all of
    // them, or the range chosen in the print dialog. Returns the number of pages printed,
    // 0 when the printer could not be started or the range holds none.
    int print(QPrinter& printer) const;
    // Prints straight to a PDF file on A4 in the preferred orientation; the page count, 0
    // on failure.
    int printToPdf(const QString& path) const;
    // The preview window, modal; returns when it closes.
    void preview(QWidget* parent = nullptr);

private:
    struct Layout
    {
        std::vector<int> fieldIndex; // data set field per printed column, -1 if absent
        std::vector<int> widths;     // page units
        std::vector<PrintColumn> columns;
        std::vector<std::vector<int>> bands; // printed columns per band of pages
        double scale = 1.0;
        int textUnits = 0;
        bool narrowed = false; // texts that may be cut gave up width
    };
    Layout layout(int pageWidth) const;
    // Widest text of each printed column at a text height of kMeasureUnits (whole
    // columns only; 0 for the others), measured once per data set and columns.
    const std::vector<double>& measured(const Layout& l) const;

    const DataSet* m_set = nullptr;
    std::vector<PrintColumn> m_columns;
    QString m_title;
    int m_rowHeight = 50;
    QFont m_font;
    Margins m_margins;
    int m_frameLine = 4;
    int m_cellLine = 2;
    mutable std::vector<double> m_measured;
};

// The page events of the desk's lists: the title in blue 5.0 mm "ＭＳ Ｐゴシック" centred
// on the page with its bottom on the header line; "Page  n" centred with its top on the
// footer line and "印刷日時： yyyy/mm/dd hh:nn" (the clock's time when printed) ending at
// the page width less the right margin, 4.0 mm lower, both at 3.5 mm in the grid's font;
// light grey (219,219,219) behind the cells of even records. clock must outlive print.
void UseListPageEvents(GridPrint& print, const Clock& clock);

// The font family list for "ＭＳ Ｐゴシック" on this system.
QStringList PGothicFamilies();

// A list window's print job: the grid's visible columns over its DataSet, its font, the
// list page events, the title and row height. False (nothing set) when the grid's model
// is not an open DataSet with rows.
bool SetUpListPrint(GridPrint& print, const QTableView& grid, const QString& title, int rowHeight,
                    const Clock& clock);

// The one call of a list window's "印刷": SetUpListPrint, shown in the modal preview.
void PreviewGrid(const QTableView& grid, const QString& title, int rowHeight, const Clock& clock,
                 QWidget* parent);

} // namespace telvane
