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

constexpr double kUnitsPerInch = 254.0;
constexpr double kScreenDpi = 96.0;
constexpr int kCellPadding = 10; // 1.0 mm between a cell's line and its text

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
    const QRect paper = printer.pageLayout().fullRectPixels(printer.resolution());
    return {scale, int(std::lround(paper.width() / scale)),
            int(std::lround(paper.height() / scale))};
}

int pixelsToUnits(double pixels)
{
    return int(std::lround(pixels * kUnitsPerInch / kScreenDpi));
}

// The cell font's height in screen pixels, whichever way the font was sized.
double fontPixels(const QFont& font)
{
    if (font.pixelSize() > 0)
        return font.pixelSize();
    if (font.pointSizeF() > 0)
        return font.pointSizeF() * kScreenDpi / 72.0;
    return 12;
}

bool rightAligned(db::ColumnType type)
{
    switch (type) {
    case db::ColumnType::Int16:
    case db::ColumnType::Int32:
    case db::ColumnType::Int64:
    case db::ColumnType::Float:
    case db::ColumnType::Decimal:
        return true;
    default:
        return false;
    }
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
    for (int visual = 0; visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        if (logical < 0 || logical >= set->fieldCount())
            continue;
        PrintColumn c;
        c.field = set->field(logical).name;
        c.title = set->headerData(logical, Qt::Horizontal, Qt::DisplayRole).toString();
        c.width = grid.isColumnHidden(logical) ? 0 : grid.columnWidth(logical);
        c.visible = !grid.isColumnHidden(logical) && c.width > 0;
        out.push_back(std::move(c));
    }
    return out;
}

PrintCanvas::PrintCanvas(QPainter& painter, int pageWidth, int pageHeight, int rightMargin)
    : m_painter(painter), m_pageWidth(pageWidth), m_pageHeight(pageHeight),
      m_rightMargin(rightMargin), m_font(painter.font())
{
}

void PrintCanvas::applyFont()
{
    m_painter.setFont(m_font);
    m_painter.setPen(m_fontColor);
}

void PrintCanvas::setFontHeight(int units)
{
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
    families.removeDuplicates();
    m_font.setFamilies(families);
    applyFont();
}

void PrintCanvas::setFont(const QFont& font)
{
    const int height = m_font.pixelSize();
    m_font = font;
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

GridPrint::Layout GridPrint::layout(int pageWidth) const
{
    Layout l;
    int total = 0;
    for (const PrintColumn& c : m_columns) {
        if (!c.visible || c.width <= 0)
            continue;
        l.columns.push_back(c);
        l.fieldIndex.push_back(m_set ? m_set->fieldIndex(c.field) : -1);
        l.widths.push_back(pixelsToUnits(c.width));
        total += l.widths.back();
    }
    const int room = pageWidth - m_margins.left - m_margins.right;
    if (total > room && room > 0) {
        l.scale = double(room) / total;
        for (int& w : l.widths)
            w = int(w * l.scale);
    }
    return l;
}

int GridPrint::rowsPerPage(int pageHeight) const
{
    const int rows = (pageHeight - m_margins.top - m_margins.bottom) / m_rowHeight - 1;
    return std::max(1, rows);
}

int GridPrint::pageCount(int pageHeight) const
{
    const int records = m_set ? m_set->recordCount() : 0;
    const int perPage = rowsPerPage(pageHeight);
    return std::max(1, (records + perPage - 1) / perPage);
}

void GridPrint::renderPage(QPainter& painter, int page, int pageWidth, int pageHeight) const
{
    const Layout l = layout(pageWidth);
    PrintCanvas canvas(painter, pageWidth, pageHeight, m_margins.right);
    painter.save();
    if (OnHeader)
        OnHeader(canvas, page, m_margins.header);
    painter.restore();

    const int perPage = rowsPerPage(pageHeight);
    const int records = m_set ? m_set->recordCount() : 0;
    const int first = (page - 1) * perPage;
    const int count = std::clamp(records - first, 0, perPage);

    QFont cellFont = m_font;
    cellFont.setPixelSize(std::max(1, pixelsToUnits(fontPixels(m_font) * l.scale)));
    int tableWidth = 0;
    for (int w : l.widths)
        tableWidth += w;
    const int top = m_margins.top;
    const int left = m_margins.left;

    for (int r = 0; r <= count; ++r) {
        const int y = top + r * m_rowHeight;
        const int record = r == 0 ? 0 : first + r;
        int x = left;
        for (std::size_t c = 0; c < l.widths.size(); ++c) {
            const QRect cell(x, y, l.widths[c], m_rowHeight);
            x += l.widths[c];
            if (OnBeforeCell) {
                painter.save();
                OnBeforeCell(canvas, cell, r, record, int(c));
                painter.restore();
            }
            QString text;
            int align = Qt::AlignVCenter;
            if (r == 0) {
                text = l.columns[c].title;
                align |= Qt::AlignHCenter;
            } else if (const int f = l.fieldIndex[c]; f >= 0) {
                text = m_set->data(m_set->index(record - 1, f), Qt::DisplayRole).toString();
                align |= rightAligned(m_set->fieldType(f)) ? Qt::AlignRight : Qt::AlignLeft;
            }
            painter.setFont(cellFont);
            painter.setPen(Qt::black);
            painter.drawText(cell.adjusted(kCellPadding, 0, -kCellPadding, 0), align, text);
        }
    }

    const int tableHeight = (count + 1) * m_rowHeight;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::black, m_cellLine, Qt::SolidLine, Qt::FlatCap));
    for (int r = 1; r <= count; ++r)
        painter.drawLine(left, top + r * m_rowHeight, left + tableWidth, top + r * m_rowHeight);
    int x = left;
    for (std::size_t c = 0; c + 1 < l.widths.size(); ++c) {
        x += l.widths[c];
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
    return pageCount(paperUnits(printer).height);
}

int GridPrint::print(QPrinter& printer) const
{
    printer.setFullPage(true);
    const PaperUnits paper = paperUnits(printer);
    const int pages = pageCount(paper.height);
    // The pages chosen in the print dialog (from 0 / to 0: all of them).
    int first = 1;
    int last = pages;
    if (printer.printRange() == QPrinter::PageRange && printer.fromPage() > 0) {
        first = printer.fromPage();
        last = std::min(pages, printer.toPage() > 0 ? printer.toPage() : pages);
    }
    if (first > last)
        return 0;
    QPainter painter;
    if (!painter.begin(&printer))
        return 0;
    for (int page = first; page <= last; ++page) {
        if (page > first)
            printer.newPage();
        painter.save();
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
    printer.setPageOrientation(QPageLayout::Portrait);
    return print(printer);
}

void GridPrint::preview(QWidget* parent)
{
    PrintPreviewWindow window(*this, parent);
    window.exec();
}

void UseListPageEvents(GridPrint& print, const Clock& clock)
{
    print.OnHeader = [&print](PrintCanvas& canvas, int, int y) {
        canvas.setFontHeight(50);
        canvas.setFontColor(Qt::blue);
        canvas.setFontName(QStringLiteral("ＭＳ Ｐゴシック"));
        canvas.textCentredAbove(canvas.pageWidth() / 2, y, print.title());
    };
    print.OnFooter = [&print, &clock](PrintCanvas& canvas, int page, int y) {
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
        if (recordNo > 0 && recordNo % 2 == 0) {
            canvas.setBrushColor(QColor(219, 219, 219));
            canvas.fillRect(cell);
        }
    };
}

void PreviewGrid(const QTableView& grid, const QString& title, int rowHeight, const Clock& clock,
                 QWidget* parent)
{
    const auto* set = qobject_cast<const DataSet*>(grid.model());
    if (!set || !set->isOpen() || set->isEmpty())
        return;
    GridPrint print;
    print.setDataSet(set);
    print.setColumns(ColumnsOfGrid(grid));
    print.setTitle(title);
    print.setRowHeight(rowHeight);
    print.setFont(grid.font());
    UseListPageEvents(print, clock);
    print.preview(parent);
}

} // namespace telvane
