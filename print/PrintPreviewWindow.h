#pragma once
// The preview window of GridPrint: the pages at whole-page zoom, a tool bar (print,
// first / previous / next / last page, zoom out / in, whole page, page width, close) and
// a status bar with the page number. Opens at 20,20 with 853 by 682 pixels, resizable.

#include <QDialog>

#include <functional>
#include <map>

class QAction;
class QPrinter;
class QPrintPreviewWidget;
class QStatusBar;

namespace telvane {

class GridPrint;

class PrintPreviewWindow : public QDialog
{
    Q_OBJECT

public:
    // print must outlive the window.
    explicit PrintPreviewWindow(GridPrint& print, QWidget* parent = nullptr);
    ~PrintPreviewWindow() override;

    GridPrint& gridPrint() const { return m_print; }
    QPrintPreviewWidget* previewWidget() const { return m_preview; }
    QStatusBar* statusBar() const { return m_status; }
    // Tool bar commands by name: print, first, previous, next, last, zoomOut, zoomIn,
    // wholePage, pageWidth, close.
    QAction* command(const QString& name) const;

    // Prints on printer (the pages its range names); a failure is shown through
    // showWarning. True when pages went out.
    bool printTo(QPrinter& printer);
    std::function<void(const QString&)> showWarning;

private:
    void addCommand(const char* name, const QString& caption, const QString& tip);
    void paintPages(QPrinter* printer);
    void printPages();
    void updateStatus();

    GridPrint& m_print;
    QPrinter* m_printer = nullptr;
    QPrintPreviewWidget* m_preview = nullptr;
    QStatusBar* m_status = nullptr;
    std::map<QString, QAction*> m_commands;
};

} // namespace telvane
