/*
 * Turns a grid over a DataSet into printed pages. SetUpListPrint copies the grid's columns, font
 * and title into a GridPrint and installs the page events; layout() then works out text size,
 * column widths and bands for a page width. Page counts, orientation and renderPage all go through
 * layout(), so they agree as long as they get the same width. print() sets the painter to units of
 * 0.1 mm and draws page after page, with the event hooks drawing through a PrintCanvas.
 */
#include "GridPrint.h"

#include "Clock.h"
#include "PrintPreviewWindow.h"

#include <QApplication>
#include <QDateTime>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPageLayout>
#include <QPainter>
#include <QPrinter>
#include <QTableView>

#include <algorithm>
#include <cmath>

namespace telvane {
namespace {

// Page units of 0.1 mm: 25.4 mm to the inch gives 254.
constexpr double kUnitsPerInch = 254.0;
constexpr double kScreenDpi = 96.0;
constexpr int kCellPadding = 10;   // 1.0 mm between a cell's line and its text
constexpr int kMeasureUnits = 100; // text height at which whole columns are measured

// The printer's pixels per page unit and its whole paper in page units.
struct PaperUnits
{
    double scale;
    int width;
    int height;
};

PaperUnits paperUnits(const QPrinter& printer)
{
    const double scale = printer.resolution() / kUnitsPerInch;
    // The full paper rectangle follows the page orientation, so A4 gives about 2100 x 2970 units
    // upright and 2970 x 2100 in landscape. At 600 dpi one unit is about 2.36 printer pixels.
    const QRect paper = printer.pageLayout().fullRectPixels(printer.resolution());
    return {scale, int(std::lround(paper.width() / scale)),
            int(std::lround(paper.height() / scale))};
}

// The cell font's height in screen pixels, whichever way the font was sized.
double fontPixels(const QFont& font)
{
    // Qt gives -1 for the pixel size of a font that was sized in points; such a font is converted
    // at 96 dpi, so 9 pt becomes 12 pixels.
    if (font.pixelSize() > 0)
        return font.pixelSize();
    if (font.pointSizeF() > 0)
        return font.pointSizeF() * kScreenDpi / 72.0;
    return 12;
}

bool rightAligned(db::ColumnType type)
{
    return db::IsNumberType(type);
}

} // namespace

QStringList PGothicFamilies()
{
    return {QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic"),
            QStringLiteral("Noto Sans CJK JP")};
}

std::vector<PrintColumn> ColumnsOfGrid(const QTableView& grid)
{
    std::vector<PrintColumn> out;
    const auto* set = qobject_cast<const DataSet*>(grid.model());
    if (!set)
        return out;
    const QHeaderView* header = grid.horizontalHeader();
    // Goes through the columns by their place on the screen, so columns the user has dragged print
    // in the dragged order; all look-ups in the set and the grid need the logical index instead.
    for (int visual = 0; visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        if (logical < 0 || logical >= set->fieldCount())
            continue;
        PrintColumn c;
        c.field = set->field(logical).name;
        c.title = set->headerData(logical, Qt::Horizontal, Qt::DisplayRole).toString();
        // Hidden columns stay in the list with width 0; layout() is what drops them.
        c.width = grid.isColumnHidden(logical) ? 0 : grid.columnWidth(logical);
        c.visible = !grid.isColumnHidden(logical) && c.width > 0;
        c.whole = set->field(logical).whole || rightAligned(set->fieldType(logical));
        out.push_back(std::move(c));
    }
    return out;
}

PrintCanvas::PrintCanvas(QPainter& painter, int pageWidth, int pageHeight, int rightMargin)
    : m_painter(painter), m_pageWidth(pageWidth), m_pageHeight(pageHeight),
      m_rightMargin(rightMargin), m_font(painter.font())
{
}

// Hands the canvas's own font and colour to the painter. The text methods repeat this before
// drawing, because renderPage saves and restores the painter around the hooks, which undoes its
// font but not the canvas's. Settings made in the header hook therefore still hold in later hooks
// until they are changed.
void PrintCanvas::applyFont()
{
    m_painter.setFont(m_font);
    m_painter.setPen(m_fontColor);
}

void PrintCanvas::setFontHeight(int units)
{
    // Qt ignores a pixel size of 0 or less and would keep the old height, hence the floor of 1.
    m_font.setPixelSize(std::max(1, units));
    applyFont();
}

void PrintCanvas::setFontColor(const QColor& color)
{
    m_fontColor = color;
    applyFont();
}

void PrintCanvas::setFontName(const QString& family)
{
    QStringList families = PGothicFamilies();
    families.prepend(family);
    // Keeps the first of equal names, so the requested family stays in front and the others serve
    // as fallbacks.
    families.removeDuplicates();
    m_font.setFamilies(families);
    applyFont();
}

void PrintCanvas::setFont(const QFont& font)
{
    const int height = m_font.pixelSize();
    m_font = font;
    // A font sized in points reports no pixel height; in that case the new font keeps its own
    // size.
    if (height > 0)
        m_font.setPixelSize(height);
    applyFont();
}

void PrintCanvas::fillRect(const QRect& rect)
{
    m_painter.fillRect(rect, m_brush);
}

void PrintCanvas::textCentred(int x, int y, const QString& text)
{
    applyFont();
    const QFontMetrics fm = m_painter.fontMetrics();
    // drawText takes the baseline. With ascent 40 and descent 10 it lies 15 below y, and the text
    // reaches from 25 above y to 25 below.
    m_painter.drawText(
        QPointF(x - fm.horizontalAdvance(text) / 2.0, y + (fm.ascent() - fm.descent()) / 2.0),
        text);
}

void PrintCanvas::textCentredAbove(int x, int y, const QString& text)
{
    applyFont();
    const QFontMetrics fm = m_painter.fontMetrics();
    m_painter.drawText(QPointF(x - fm.horizontalAdvance(text) / 2.0, y - fm.descent()), text);
}

void PrintCanvas::textCentredBelow(int x, int y, const QString& text)
{
    applyFont();
    const QFontMetrics fm = m_painter.fontMetrics();
    m_painter.drawText(QPointF(x - fm.horizontalAdvance(text) / 2.0, y + fm.ascent()), text);
}

void PrintCanvas::textRightAligned(int x, int y, const QString& text)
{
    applyFont();
    const QFontMetrics fm = m_painter.fontMetrics();
    m_painter.drawText(QPointF(x - fm.horizontalAdvance(text), y + fm.ascent()), text);
}

// Measures once at a fixed text height, so layout() can try many scales by multiplying instead of
// going through all records each time. The size test only tells an empty cache from a filled one;
// the setters for the set, the columns and the font must clear m_measured, or old widths would be
// used.
const std::vector<double>& GridPrint::measured(const Layout& l) const
{
    if (m_measured.size() == l.columns.size())
        return m_measured;
    QFont font = m_font;
    font.setPixelSize(kMeasureUnits);
    const QFontMetricsF fm(font);
    std::vector<double> widest(l.columns.size(), 0.0);
    const int records = m_set ? m_set->recordCount() : 0;
    for (std::size_t c = 0; c < l.columns.size(); ++c) {
        if (!l.columns[c].whole)
            continue;
        // The caption counts too, so a long title over short numbers also gets its room.
        widest[c] = fm.horizontalAdvance(l.columns[c].title);
        const int f = l.fieldIndex[c];
        for (int r = 0; f >= 0 && r < records; ++r)
            widest[c] = std::max(
                widest[c],
                fm.horizontalAdvance(m_set->data(m_set->index(r, f), Qt::DisplayRole).toString()));
    }
    m_measured = std::move(widest);
    return m_measured;
}

// Works in four steps: choose the printed columns, find the largest scale that fits, narrow the
// columns that may be cut, and split what is still too wide into bands. The result always holds at
// least one band, which may be empty, and renderPage relies on that when it divides by the number
// of bands.
GridPrint::Layout GridPrint::layout(int pageWidth) const
{
    Layout l;
    std::vector<double> base; // page units at full size
    for (const PrintColumn& c : m_columns) {
        if (!c.visible || c.width <= 0)
            continue;
        l.columns.push_back(c);
        // A field the set does not have gives -1; its column keeps its place and title, but its
        // cells stay blank.
        l.fieldIndex.push_back(m_set ? m_set->fieldIndex(c.field) : -1);
        // A grid column of 96 pixels becomes 254 units, one inch on paper.
        base.push_back(c.width * kUnitsPerInch / kScreenDpi);
    }
    const std::vector<double>& widest = measured(l);
    const double fontUnits = fontPixels(m_font) * kUnitsPerInch / kScreenDpi;
    auto textAt = [&](double scale) {
        return std::max(kMinTextUnits, int(std::lround(fontUnits * scale)));
    };
    // Widths at a scale: the grid's, shrunk with the text, but a whole column keeps
    // room for its longest value (with a little slack for the font's rounding).
    auto widthsAt = [&](double scale) {
        const double text = textAt(scale);
        std::vector<int> w;
        for (std::size_t c = 0; c < base.size(); ++c) {
            double width = base[c] * scale;
            // A widest value of 500 at height 100, printed at height 32, needs 500 * 32 / 100 *
            // 1.03 + 24 = 188.8, so the column gets at least 189 units. Columns that are not whole
            // have 0 here and simply follow the scale.
            if (widest[c] > 0)
                width =
                    std::max(width, widest[c] * text / kMeasureUnits * 1.03 + 2 * kCellPadding + 4);
            w.push_back(int(std::ceil(width)));
        }
        return w;
    };
    auto total = [](const std::vector<int>& w) {
        long sum = 0;
        for (int x : w)
            sum += x;
        return sum;
    };

    const int room = std::max(1, pageWidth - m_margins.left - m_margins.right);
    // A 16-pixel font is 42.3 units high and may shrink to 29 / 42.3, about 0.69. A font already
    // at or below the minimum gives 1.0, which leaves nothing to search.
    const double minScale = fontUnits > kMinTextUnits ? kMinTextUnits / fontUnits : 1.0;
    double scale = 1.0;
    if (total(widthsAt(1.0)) > room) {
        if (total(widthsAt(minScale)) > room) {
            scale = minScale;
        } else {
            double fits = minScale;
            double tooWide = 1.0;
            // Halves the interval while keeping two facts true: the table fits at fits and is too
            // wide at tooWide. Taking fits at the end therefore guarantees a table within the
            // room, at very nearly the largest possible scale.
            for (int i = 0; i < 24; ++i) {
                const double mid = (fits + tooWide) / 2;
                (total(widthsAt(mid)) <= room ? fits : tooWide) = mid;
            }
            scale = fits;
        }
    }
    l.scale = scale;
    l.textUnits = textAt(scale);
    l.widths = widthsAt(scale);
    // Still too wide at the smallest text: the texts that may be cut give up to half
    // their widths before the columns go into bands.
    if (const long excess = total(l.widths) - room; excess > 0) {
        long shrinkable = 0;
        for (std::size_t c = 0; c < l.widths.size(); ++c)
            if (!l.columns[c].whole)
                shrinkable += l.widths[c];
        // With an excess of 300 and 1000 units of columns that may be cut, each of those keeps 70
        // % of its width. With only 500 such units they would lose more than half, so all widths
        // stay and bands take over. Passing this test also means shrinkable is above 0 for the
        // division.
        if (excess * 2 <= shrinkable) {
            l.narrowed = true;
            const double keep = 1.0 - double(excess) / double(shrinkable);
            for (std::size_t c = 0; c < l.widths.size(); ++c)
                if (!l.columns[c].whole)
                    l.widths[c] = int(std::floor(l.widths[c] * keep));
        }
    }
    // A single column wider than the page is held to the room, so it can at least fill a band
    // alone.
    for (int& w : l.widths)
        w = std::min(w, room);

    // Bands of columns that fit side by side; every band after the first is led by the
    // first column, so each page says whose row it is.
    std::vector<int> band;
    int used = 0;
    for (int c = 0; c < int(l.widths.size()); ++c) {
        // With a room of 1000 and widths 300, 400, 400, 300, the third column would reach 1100.
        // The first band becomes 0, 1 and the next starts with column 0 again and takes 2 and 3,
        // exactly 1000.
        if (!band.empty() && used + l.widths[std::size_t(c)] > room) {
            l.bands.push_back(band);
            band.clear();
            used = 0;
            // If the first column and the new one do not fit together, the band goes without the
            // leading column.
            if (l.widths[0] + l.widths[std::size_t(c)] <= room) {
                band.push_back(0);
                used = l.widths[0];
            }
        }
        band.push_back(c);
        used += l.widths[std::size_t(c)];
    }
    if (!band.empty() || l.bands.empty())
        l.bands.push_back(band);
    return l;
}

int GridPrint::textUnits(int pageWidth) const
{
    return layout(pageWidth).textUnits;
}

std::vector<std::vector<int>> GridPrint::bands(int pageWidth) const
{
    return layout(pageWidth).bands;
}

QPageLayout::Orientation GridPrint::preferredOrientation(const QPageSize& size) const
{
    const QSizeF mm = size.size(QPageSize::Millimeter);
    // Takes the shorter side whichever way the size is given, in page units: 2100 for A4. Any
    // scaling, narrowing or banding at that width tips the choice to landscape.
    const int portraitWidth = int(std::lround(std::min(mm.width(), mm.height()) * 10));
    const Layout l = layout(portraitWidth);
    const bool fits = l.bands.size() == 1 && l.scale >= 1.0 && !l.narrowed;
    return fits ? QPageLayout::Portrait : QPageLayout::Landscape;
}

int GridPrint::rowsPerPage(int pageHeight) const
{
    // The 1 taken off is the title row. A height of 2970 with the default margins and 50-unit rows
    // leaves room for 53 rows, so 52 records.
    const int rows = (pageHeight - m_margins.top - m_margins.bottom) / m_rowHeight - 1;
    return std::max(1, rows);
}

int GridPrint::pageCount(int pageWidth, int pageHeight) const
{
    const int records = m_set ? m_set->recordCount() : 0;
    const int perPage = rowsPerPage(pageHeight);
    // Rounds up: 105 records at 52 a page take 3 pages, and with two bands the list has 6.
    const int rowPages = std::max(1, (records + perPage - 1) / perPage);
    return rowPages * int(layout(pageWidth).bands.size());
}

void GridPrint::renderPage(QPainter& painter, int page, int pageWidth, int pageHeight) const
{
    const Layout l = layout(pageWidth);
    PrintCanvas canvas(painter, pageWidth, pageHeight, m_margins.right);
    painter.save();
    if (OnHeader)
        OnHeader(canvas, page, m_margins.header);
    painter.restore();

    const int bandCount = int(l.bands.size());
    // All bands of one group of records come before the next group. With two bands and 52 rows a
    // page, page 3 shows the first band from the record after the 52nd.
    const std::vector<int>& band = l.bands[std::size_t((page - 1) % bandCount)];
    const int perPage = rowsPerPage(pageHeight);
    const int records = m_set ? m_set->recordCount() : 0;
    const int first = (page - 1) / bandCount * perPage;
    // A page beyond the records gives a negative rest, which becomes 0 and leaves just the title
    // row.
    const int count = std::clamp(records - first, 0, perPage);

    QFont cellFont = m_font;
    cellFont.setPixelSize(l.textUnits);
    const QFontMetricsF fm(cellFont);
    int tableWidth = 0;
    for (int c : band)
        tableWidth += l.widths[std::size_t(c)];
    const int top = m_margins.top;
    const int left = m_margins.left;

    // Row 0 is the title row, so data row r holds record first + r counted from 1; the model's row
    // is one less.
    for (int r = 0; r <= count; ++r) {
        const int y = top + r * m_rowHeight;
        const int record = r == 0 ? 0 : first + r;
        int x = left;
        for (int c : band) {
            const auto col = std::size_t(c);
            const QRect cell(x, y, l.widths[col], m_rowHeight);
            x += l.widths[col];
            // Runs before the text so that a background fill lies under it; the restore keeps the
            // hook's pen, font and brush out of the cell.
            if (OnBeforeCell) {
                painter.save();
                OnBeforeCell(canvas, cell, r, record, c);
                painter.restore();
            }
            QString text;
            int align = Qt::AlignVCenter;
            if (r == 0) {
                text = l.columns[col].title;
                align |= Qt::AlignHCenter;
            } else if (const int f = l.fieldIndex[col]; f >= 0) {
                text = m_set->data(m_set->index(record - 1, f), Qt::DisplayRole).toString();
                align |= rightAligned(m_set->fieldType(f)) ? Qt::AlignRight : Qt::AlignLeft;
            }
            const QRect inner = cell.adjusted(kCellPadding, 0, -kCellPadding, 0);
            // Rounding may leave the text slightly wider than the inner rectangle, and clipping
            // would then shave off part of a digit.
            if (l.columns[col].whole)
                align |= Qt::TextDontClip; // sized to its longest value
            else
                text = fm.elidedText(text, Qt::ElideRight, inner.width());
            painter.setFont(cellFont);
            painter.setPen(Qt::black);
            painter.drawText(inner, align, text);
        }
    }

    // Lines come after all cells, otherwise the background fills would cover them. The frame is
    // drawn last and supplies the outer edges, so the loops draw only the lines between rows and
    // columns.
    const int tableHeight = (count + 1) * m_rowHeight;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::black, m_cellLine, Qt::SolidLine, Qt::FlatCap));
    for (int r = 1; r <= count; ++r)
        painter.drawLine(left, top + r * m_rowHeight, left + tableWidth, top + r * m_rowHeight);
    int x = left;
    for (std::size_t i = 0; i + 1 < band.size(); ++i) {
        x += l.widths[std::size_t(band[i])];
        painter.drawLine(x, top, x, top + tableHeight);
    }
    painter.setPen(QPen(Qt::black, m_frameLine, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    painter.drawRect(left, top, tableWidth, tableHeight);

    painter.save();
    if (OnFooter)
        OnFooter(canvas, page, pageHeight - m_margins.footer);
    painter.restore();
}

int GridPrint::pageCount(const QPrinter& printer) const
{
    const PaperUnits paper = paperUnits(printer);
    return pageCount(paper.width, paper.height);
}

int GridPrint::print(QPrinter& printer) const
{
    // Puts the painter's origin at the paper's corner instead of the printable area's, which is
    // where the page units are counted from.
    printer.setFullPage(true);
    const PaperUnits paper = paperUnits(printer);
    const int pages = pageCount(paper.width, paper.height);
    // The pages chosen in the print dialog (from 0 / to 0: all of them).
    int first = 1;
    int last = pages;
    if (printer.printRange() == QPrinter::PageRange && printer.fromPage() > 0) {
        first = printer.fromPage();
        // Pages 2 to 9 of a 5-page list print 2 to 5 and return 4; a start beyond the last page
        // prints nothing.
        last = std::min(pages, printer.toPage() > 0 ? printer.toPage() : pages);
    }
    if (first > last)
        return 0;
    QPainter painter;
    if (!painter.begin(&printer))
        return 0;
    for (int page = first; page <= last; ++page) {
        // begin() has already opened the first page, so a new one is needed only between pages.
        if (page > first)
            printer.newPage();
        painter.save();
        // Set anew inside save and restore for each page, so that the scale does not multiply from
        // page to page.
        painter.scale(paper.scale, paper.scale);
        renderPage(painter, page, paper.width, paper.height);
        painter.restore();
    }
    painter.end();
    return last - first + 1;
}

int GridPrint::printToPdf(const QString& path) const
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    printer.setPageSize(QPageSize(QPageSize::A4));
    // Must come before print(), which takes the paper's width and height from the printer's
    // orientation.
    printer.setPageOrientation(preferredOrientation(QPageSize(QPageSize::A4)));
    return print(printer);
}

void GridPrint::preview(QWidget* parent)
{
    PrintPreviewWindow window(*this, parent);
    window.exec();
}

void UseListPageEvents(GridPrint& print, const Clock& clock)
{
    // The hooks hold references to print and clock. They belong to this one GridPrint: a copy of
    // it would still take title and font from the original.
    print.OnHeader = [&print](PrintCanvas& canvas, int, int y) {
        canvas.setFontHeight(50);
        canvas.setFontColor(Qt::blue);
        canvas.setFontName(QStringLiteral("ＭＳ Ｐゴシック"));
        canvas.textCentredAbove(canvas.pageWidth() / 2, y, print.title());
    };
    print.OnFooter = [&print, &clock](PrintCanvas& canvas, int page, int y) {
        // The font goes in first, as setFont keeps the canvas's height, which is still the
        // header's 50; the next call then sets 35.
        canvas.setFont(print.font());
        canvas.setFontHeight(35);
        canvas.setFontColor(Qt::black);
        canvas.textCentredBelow(canvas.pageWidth() / 2, y,
                                QStringLiteral("Page  ") + QString::number(page));
        const QString when = clock.now().toString(QStringLiteral("yyyy/MM/dd hh:mm"));
        canvas.textRightAligned(canvas.pageWidth() - canvas.rightMargin(), y + 40,
                                QStringLiteral("印刷日時： ") + when);
    };
    print.OnBeforeCell = [](PrintCanvas& canvas, const QRect& cell, int, int recordNo, int) {
        // The title row has record number 0, which is even as well, so it is left out by the first
        // test. The numbers run on across pages, so a page may begin with a grey row.
        if (recordNo > 0 && recordNo % 2 == 0) {
            canvas.setBrushColor(QColor(219, 219, 219));
            canvas.fillRect(cell);
        }
    };
}

bool SetUpListPrint(GridPrint& print, const QTableView& grid, const QString& title, int rowHeight,
                    const Clock& clock)
{
    const auto* set = qobject_cast<const DataSet*>(grid.model());
    // All tests come before the first setter, so a refused grid leaves print as it was.
    if (!set || !set->isOpen() || set->isEmpty())
        return false;
    print.setDataSet(set);
    print.setColumns(ColumnsOfGrid(grid));
    print.setTitle(title);
    print.setRowHeight(rowHeight);
    print.setFont(grid.font());
    UseListPageEvents(print, clock);
    return true;
}

void PreviewGrid(const QTableView& grid, const QString& title, int rowHeight, const Clock& clock,
                 QWidget* parent)
{
    // A local object is enough here, since preview() returns only after the window has closed.
    GridPrint print;
    if (SetUpListPrint(print, grid, title, rowHeight, clock))
        print.preview(parent);
}

} // namespace telvane
