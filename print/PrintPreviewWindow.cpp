/*
 * Builds the modal dialog around a QPrintPreviewWidget, which asks for its pages through
 * paintRequested; the pages themselves are drawn by the GridPrint it was given. Preview and paper
 * therefore share one rendering path, GridPrint::print, but use separate printers: m_printer feeds
 * the preview for the window's lifetime, while each print command sets up its own. Tool bar
 * actions live in a map keyed by name and must be registered before the constructor places and
 * connects them.
 */
#include "PrintPreviewWindow.h"

#include "GridPrint.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

namespace telvane {

PrintPreviewWindow::PrintPreviewWindow(GridPrint& print, QWidget* parent)
    : QDialog(parent), m_print(print)
{
    // Held in a replaceable function so a caller can take the message elsewhere than a modal box.
    // Plain text keeps markup characters in a message from being interpreted.
    showWarning = [this](const QString& text) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("警告"), text, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    };
    setWindowTitle(QStringLiteral("印刷プレビュー"));
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);
    setSizeGripEnabled(true);

    m_printer = new QPrinter(QPrinter::HighResolution);
    m_printer->setPageSize(QPageSize(QPageSize::A4));
    // The orientation is chosen once, here; printPages() copies it from m_printer so that paper
    // starts out like the preview.
    m_printer->setPageOrientation(print.preferredOrientation(QPageSize(QPageSize::A4)));
    // Full-page mode puts the origin at the paper's corner, which GridPrint's own margins are
    // measured from.
    m_printer->setFullPage(true);

    auto* bar = new QToolBar(this);
    bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // The widget keeps using m_printer without owning it, hence the fixed order in the destructor.
    m_preview = new QPrintPreviewWidget(m_printer, this);
    m_status = new QStatusBar(this);
    // The dialog already has a size grip of its own.
    m_status->setSizeGripEnabled(false);

    // Registration comes before the loop and the connects below, since command() gives nullptr for
    // a name not yet in the map.
    addCommand("print", QStringLiteral("印刷"), QStringLiteral("プリンタに印刷します。"));
    addCommand("first", QStringLiteral("先頭"), QStringLiteral("最初のページ"));
    addCommand("previous", QStringLiteral("前"), QStringLiteral("前のページ"));
    addCommand("next", QStringLiteral("次"), QStringLiteral("次のページ"));
    addCommand("last", QStringLiteral("最後"), QStringLiteral("最後のページ"));
    addCommand("zoomOut", QStringLiteral("縮小"), QStringLiteral("縮小"));
    addCommand("zoomIn", QStringLiteral("拡大"), QStringLiteral("拡大"));
    addCommand("wholePage", QStringLiteral("全体"), QStringLiteral("ページ全体を表示"));
    addCommand("pageWidth", QStringLiteral("幅"), QStringLiteral("ページ幅に合わせる"));
    addCommand("close", QStringLiteral("閉じる"), QStringLiteral("プレビューを閉じる"));
    // Tool bar order; a nullptr entry becomes a separator.
    const char* order[] = {"print",   nullptr,  "first",     "previous",  "next",  "last", nullptr,
                           "zoomOut", "zoomIn", "wholePage", "pageWidth", nullptr, "close"};
    for (const char* name : order) {
        if (name)
            bar->addAction(command(QString::fromLatin1(name)));
        else
            bar->addSeparator();
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar);
    layout->addWidget(m_preview, 1);
    layout->addWidget(m_status);

    connect(m_preview, &QPrintPreviewWidget::paintRequested, this, &PrintPreviewWindow::paintPages);
    connect(m_preview, &QPrintPreviewWidget::previewChanged, this,
            &PrintPreviewWindow::updateStatus);
    connect(command("print"), &QAction::triggered, this, &PrintPreviewWindow::printPages);
    connect(command("first"), &QAction::triggered, this, [this] { m_preview->setCurrentPage(1); });
    connect(command("previous"), &QAction::triggered, this,
            [this] { m_preview->setCurrentPage(m_preview->currentPage() - 1); });
    connect(command("next"), &QAction::triggered, this,
            [this] { m_preview->setCurrentPage(m_preview->currentPage() + 1); });
    connect(command("last"), &QAction::triggered, this,
            [this] { m_preview->setCurrentPage(m_preview->pageCount()); });
    connect(command("zoomOut"), &QAction::triggered, this, [this] { m_preview->zoomOut(); });
    connect(command("zoomIn"), &QAction::triggered, this, [this] { m_preview->zoomIn(); });
    connect(command("wholePage"), &QAction::triggered, this, [this] { m_preview->fitInView(); });
    connect(command("pageWidth"), &QAction::triggered, this, [this] { m_preview->fitToWidth(); });
    connect(command("close"), &QAction::triggered, this, &QDialog::accept);
    // Slots run in the order they were connected, so the page has moved before the status is read:
    // "next" on page 3 goes to 4, then the text shows 4.
    for (const char* name : {"first", "previous", "next", "last"})
        connect(command(QString::fromLatin1(name)), &QAction::triggered, this,
                &PrintPreviewWindow::updateStatus);

    m_preview->setViewMode(QPrintPreviewWidget::SinglePageView);
    m_preview->fitInView();
    setGeometry(20, 20, 853, 682);
}

// The preview is also a child of the dialog, but children are deleted only in the base destructor,
// after this body. Deleting it here detaches it from its parent, so it isn't deleted twice.
// QPrinter is no QObject and needs its own delete.
PrintPreviewWindow::~PrintPreviewWindow()
{
    delete m_preview; // renders through m_printer; goes first
    delete m_printer;
}

QAction* PrintPreviewWindow::command(const QString& name) const
{
    const auto it = m_commands.find(name);
    return it == m_commands.end() ? nullptr : it->second;
}

// The window owns the action as its parent; the map only points to it. Registering a name again
// would redirect command() to the newer action.
void PrintPreviewWindow::addCommand(const char* name, const QString& caption, const QString& tip)
{
    auto* a = new QAction(caption, this);
    a->setObjectName(QString::fromLatin1(name));
    a->setToolTip(tip);
    m_commands[a->objectName()] = a;
}

void PrintPreviewWindow::paintPages(QPrinter* printer)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_print.print(*printer);
    QApplication::restoreOverrideCursor();
}

void PrintPreviewWindow::printPages()
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageOrientation(m_printer->pageLayout().orientation());
    QPrintDialog dialog(&printer, this);
    // The upper limit is counted for A4 in the preview's orientation, before the user changes
    // anything in the dialog.
    dialog.setMinMax(1, m_print.pageCount(printer));
    if (dialog.exec() != QDialog::Accepted)
        return;
    printTo(printer);
}

// Both signs must be good: a positive page count with the printer in the Error state still warns
// and returns false.
bool PrintPreviewWindow::printTo(QPrinter& printer)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const int printed = m_print.print(printer);
    // Restored before any warning, so the message box doesn't appear under the wait cursor.
    QApplication::restoreOverrideCursor();
    // A printer that could not be started (a file that cannot be written, a spooler that
    // refuses) or a range without pages: said, not taken for a print.
    if (printed > 0 && printer.printerState() != QPrinter::Error)
        return true;
    showWarning(QStringLiteral("印刷できませんでした。"));
    return false;
}

void PrintPreviewWindow::updateStatus()
{
    m_status->showMessage(
        QStringLiteral("ページ %1 / %2").arg(m_preview->currentPage()).arg(m_preview->pageCount()));
}

} // namespace telvane
