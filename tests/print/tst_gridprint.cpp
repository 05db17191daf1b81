// The print-preview component: pages printed to PDF and read back with poppler's tools
// (page count, texts per page, pixels of the rendered pages), the grid's columns it
// takes, and the preview window. The rows come from a real MariaDB result.
#include "Cp932Qt.h"
#include "DataSet.h"
#include "GridPrint.h"
#include "PrintPreviewWindow.h"
#include "ScriptedUi.h"
#include "TestDatabases.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QPageSize>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace telvane;
using namespace telvane::test;

namespace {

// Output of a poppler tool; empty (and a warning) when it could not run.
QByteArray runTool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        qWarning() << program << args << p.readAllStandardError();
        return {};
    }
    return p.readAllStandardOutput();
}

QString pageText(const QString& pdf, int page)
{
    const QString n = QString::number(page);
    return QString::fromUtf8(runTool("pdftotext", {"-layout", "-f", n, "-l", n, pdf, "-"}));
}

int pdfPages(const QString& pdf)
{
    const QString info = QString::fromUtf8(runTool("pdfinfo", {pdf}));
    for (const QString& line : info.split('\n'))
        if (line.startsWith(QLatin1String("Pages:")))
            return line.mid(6).trimmed().toInt();
    return -1;
}

constexpr int kDpi = 100;

QImage pageImage(const QString& pdf, int page, const QString& dir)
{
    const QString n = QString::number(page);
    const QString prefix = dir + "/page" + n;
    runTool("pdftoppm",
            {"-f", n, "-l", n, "-r", QString::number(kDpi), "-png", "-singlefile", pdf, prefix});
    return QImage(prefix + ".png");
}

// The colour at a point given in page units (0.1 mm).
QColor at(const QImage& image, int x, int y)
{
    return image.pixelColor(int(x * kDpi / 254.0), int(y * kDpi / 254.0));
}

bool isGrey(const QColor& c)
{
    return qAbs(c.red() - 219) <= 3 && qAbs(c.green() - 219) <= 3 && qAbs(c.blue() - 219) <= 3;
}

bool isWhite(const QColor& c)
{
    return c.red() >= 250 && c.green() >= 250 && c.blue() >= 250;
}

} // namespace

class TestGridPrint : public QObject
{
    Q_OBJECT

    TestDatabase m_db;
    std::unique_ptr<db::Connection> m_connection;
    std::unique_ptr<DataSet> m_set;
    FixedClock m_clock;
    QTemporaryDir m_dir;

    // Opens N rows: N (integer) and NAME ("行" and the number).
    void openRows(int n)
    {
        m_set->close();
        m_set->setSql(toCp932(
            QStringLiteral("select seq as N, concat('行', seq) as NAME from seq_1_to_%1").arg(n)));
        m_set->open();
        QCOMPARE(m_set->recordCount(), n);
    }

    GridPrint listPrint()
    {
        GridPrint print;
        print.setDataSet(m_set.get());
        print.setColumns({{"N", QStringLiteral("番号"), 60, true},
                          {"HIDDEN", QStringLiteral("x"), 80, false},
                          {"NAME", QStringLiteral("名前"), 200, true}});
        print.setTitle(QStringLiteral("一覧表"));
        print.setRowHeight(50);
        UseListPageEvents(print, m_clock);
        return print;
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("pdftoppm").isEmpty())
            QFAIL("poppler-utils (pdftoppm, pdftotext, pdfinfo) is needed: scripts/install-deps");
        try {
            m_db = createTestDatabase(Engine::MySql, "gridprint");
            m_connection = connectTo(m_db);
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        m_set = std::make_unique<DataSet>(QStringLiteral("QList"));
        m_set->setConnection(m_connection.get());
        m_clock.current = QDateTime(QDate(2024, 1, 31), QTime(13, 5, 59));
    }

    void cleanupTestCase()
    {
        m_set.reset();
        m_connection.reset();
        if (!m_db.databaseName.empty())
            dropTestDatabase(m_db);
    }

    // 120 rows at 52 data rows a page: three pages, each with the title, its page number
    // and the print time; the hidden column is not printed.
    void pagesTitleFooter()
    {
        openRows(120);
        GridPrint print = listPrint();
        QCOMPARE(print.rowsPerPage(2970), 52);
        const QString pdf = m_dir.filePath("list.pdf");
        QCOMPARE(print.printToPdf(pdf), 3);
        QCOMPARE(pdfPages(pdf), 3);

        for (int page = 1; page <= 3; ++page) {
            const QString text = pageText(pdf, page);
            QVERIFY2(text.contains(QStringLiteral("一覧表")), qPrintable(text));
            // pdftotext gives the blanks between words as one.
            QVERIFY2(text.contains(QRegularExpression(QStringLiteral("Page +%1\\b").arg(page))),
                     qPrintable(text));
            QVERIFY(
                !text.contains(QRegularExpression(QStringLiteral("Page +%1\\b").arg(page + 1))));
            QVERIFY(text.contains(QStringLiteral("印刷日時： 2024/01/31 13:05")));
            QVERIFY(text.contains(QStringLiteral("番号")) && text.contains(QStringLiteral("名前")));
        }
        const QString second = pageText(pdf, 2);
        QVERIFY(second.contains(QStringLiteral("行53")) &&
                second.contains(QStringLiteral("行104")));
        QVERIFY(!second.contains(QStringLiteral("行52 ")) &&
                !second.contains(QStringLiteral("行105")));
        QVERIFY(!pageText(pdf, 1).contains(QLatin1String(" x ")));
    }

    // Even records are grey, odd ones and the title row white, counted across the page
    // break (page 1 ends on record 52, page 2 starts on 53).
    void shadingAcrossPages()
    {
        openRows(60);
        GridPrint print = listPrint();
        const QString pdf = m_dir.filePath("shade.pdf");
        QCOMPARE(print.printToPdf(pdf), 2);
        const QImage one = pageImage(pdf, 1, m_dir.path());
        const QImage two = pageImage(pdf, 2, m_dir.path());
        QVERIFY(!one.isNull() && !two.isNull());
        if (const QByteArray shot = qgetenv("TELVANE_SCREENSHOT_DIR"); !shot.isEmpty()) {
            one.save(QString::fromLocal8Bit(shot) + "/print-page1.png");
            two.save(QString::fromLocal8Bit(shot) + "/print-page2.png");
        }

        // Inside the NAME cell near its right end, clear of its text; the N column is
        // 60 px = 159 units, NAME 200 px = 529 units, from the left margin at 100.
        const int x = 100 + 159 + 529 - 30;
        auto rowMiddle = [](int rowOnPage) { return 150 + rowOnPage * 50 + 25; };
        struct Case
        {
            const QImage* page;
            int rowOnPage;
            bool grey;
        };
        const Case cases[] = {{&one, 0, false},  {&one, 1, false}, {&one, 2, true},
                              {&one, 51, false}, {&one, 52, true}, {&two, 0, false},
                              {&two, 1, false},  {&two, 2, true},  {&two, 8, true}};
        for (const Case& c : cases) {
            const QColor colour = at(*c.page, x, rowMiddle(c.rowOnPage));
            QVERIFY2(c.grey ? isGrey(colour) : isWhite(colour),
                     qPrintable(QStringLiteral("page %1 row %2: %3")
                                    .arg(c.page == &one ? 1 : 2)
                                    .arg(c.rowOnPage)
                                    .arg(colour.name())));
        }
        // Below the last row of page 2 (record 60 on its row 8) the paper stays white.
        QVERIFY(isWhite(at(two, x, rowMiddle(10))));
        // The frame stops at the NAME column's right edge.
        QVERIFY(isWhite(at(one, 100 + 159 + 529 + 20, rowMiddle(2))));
    }

    // The grid's columns as shown: visual order, captions, pixel widths, hidden ones
    // marked, number columns and fields marked whole printed whole. A table too wide for
    // A4 even landscape at the smallest text, with nothing it may cut, prints its
    // columns in bands.
    void gridColumnsAndWideTable()
    {
        openRows(3);
        m_set->setFields(
            {{"N", QStringLiteral("番号")}, {"NAME", QStringLiteral("名前"), 0, false, true}});
        m_set->reopen();
        QTableView grid;
        grid.setModel(m_set.get());
        grid.setColumnWidth(0, 70);
        grid.setColumnWidth(1, 1500); // 397 mm: wider than A4 either way
        grid.horizontalHeader()->moveSection(1, 0);
        std::vector<PrintColumn> cols = ColumnsOfGrid(grid);
        QCOMPARE(int(cols.size()), 2);
        QCOMPARE(QString::fromStdString(cols[0].field), QStringLiteral("NAME"));
        QCOMPARE(cols[0].title, QStringLiteral("名前"));
        QCOMPARE(cols[0].width, 1500);
        QCOMPARE(cols[1].width, 70);
        QVERIFY(cols[0].whole && cols[1].whole); // NAME by its field, N as an integer
        grid.setColumnHidden(0, true);
        QVERIFY(!ColumnsOfGrid(grid)[1].visible);
        grid.setColumnHidden(0, false);

        GridPrint print;
        print.setDataSet(m_set.get());
        print.setColumns(ColumnsOfGrid(grid));
        QFont font = grid.font();
        font.setPixelSize(16);
        print.setFont(font);
        QCOMPARE(print.preferredOrientation(QPageSize(QPageSize::A4)), QPageLayout::Landscape);
        QCOMPARE(print.textUnits(2970), kMinTextUnits);
        QCOMPARE(print.bands(2970), (std::vector<std::vector<int>>{{0}, {1}}));
        const QString pdf = m_dir.filePath("wide.pdf");
        QCOMPARE(print.printToPdf(pdf), 2);
        QVERIFY(QString::fromUtf8(runTool("pdfinfo", {pdf})).contains("842 x 595"));
        QVERIFY(pageText(pdf, 1).contains(QStringLiteral("行3")));
        QVERIFY(!pageText(pdf, 1).contains(QStringLiteral("番号")));
        QVERIFY(pageText(pdf, 2).contains(QStringLiteral("番号")));
        m_set->setFields({});
    }

    // A table a little too wide for the paper shrinks its text, never below 8 pt
    // (kMinTextUnits); a long name cut to its cell ends in "…" after whole characters;
    // a number in a narrow column is printed whole.
    void cutAndMinimumText()
    {
        m_set->close();
        m_set->setSql(toCp932(
            QStringLiteral("select 1 as N, '株式会社山田製作所東京本社営業部第一課' as NAME, "
                           "'01234567890123456789' as TELNO")));
        m_set->setFields({{"N", QStringLiteral("番号")},
                          {"NAME", QStringLiteral("名前")},
                          {"TELNO", QStringLiteral("TEL"), 0, false, true}});
        m_set->open();
        GridPrint print;
        print.setDataSet(m_set.get());
        print.setColumns({{"N", QStringLiteral("番号"), 60, true, true},
                          {"NAME", QStringLiteral("名前"), 120, true, false},
                          {"TELNO", QStringLiteral("TEL"), 40, true, true}});
        QFont font;
        font.setPixelSize(12);
        print.setFont(font);
        QCOMPARE(print.preferredOrientation(QPageSize(QPageSize::A4)), QPageLayout::Portrait);
        const QString pdf = m_dir.filePath("cut.pdf");
        QCOMPARE(print.printToPdf(pdf), 1);
        const QString text = pageText(pdf, 1);
        QVERIFY2(text.contains(QStringLiteral("01234567890123456789")), qPrintable(text));
        const QRegularExpression cut(QStringLiteral("株式会社[^ …]*…"));
        QVERIFY2(cut.match(text).hasMatch(), qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral("第一課")));

        // Portrait only by narrowing the name: landscape holds it at full size instead.
        print.setColumns({{"N", QStringLiteral("番号"), 60, true, true},
                          {"NAME", QStringLiteral("名前"), 700, true, false},
                          {"TELNO", QStringLiteral("TEL"), 40, true, true}});
        QCOMPARE(print.preferredOrientation(QPageSize(QPageSize::A4)), QPageLayout::Landscape);
        QCOMPARE(print.textUnits(2970), 32);

        // Wider than portrait A4 at full size: landscape, scaled, the text at 8 pt or more.
        print.setColumns({{"N", QStringLiteral("番号"), 60, true, true},
                          {"NAME", QStringLiteral("名前"), 900, true, false},
                          {"TELNO", QStringLiteral("TEL"), 40, true, true}});
        QCOMPARE(print.preferredOrientation(QPageSize(QPageSize::A4)), QPageLayout::Landscape);
        QCOMPARE(print.bands(2970).size(), std::size_t(1));
        QVERIFY(print.textUnits(2970) >= kMinTextUnits);
        const QString wide = m_dir.filePath("landscape.pdf");
        QCOMPARE(print.printToPdf(wide), 1);
        QVERIFY(pageText(wide, 1).contains(QStringLiteral("01234567890123456789")));
        QVERIFY(pageText(wide, 1).contains(QStringLiteral("第一課")));
        m_set->setFields({});
    }

    // The preview window: place and size, its commands, the page number in the status bar.
    void previewWindow()
    {
        openRows(120);
        GridPrint print = listPrint();
        PrintPreviewWindow window(print);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.geometry(), QRect(20, 20, 853, 682));
        QVERIFY(window.isSizeGripEnabled());
        QTRY_COMPARE(window.previewWidget()->pageCount(), 3);
        QCOMPARE(window.previewWidget()->zoomMode(), QPrintPreviewWidget::FitInView);
        for (const char* name : {"print", "first", "previous", "next", "last", "zoomOut", "zoomIn",
                                 "wholePage", "pageWidth", "close"})
            QVERIFY2(window.command(QString::fromLatin1(name)), name);
        window.command("last")->trigger();
        QCOMPARE(window.previewWidget()->currentPage(), 3);
        window.command("previous")->trigger();
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("ページ 2 / 3"));
        window.command("pageWidth")->trigger();
        QCOMPARE(window.previewWidget()->zoomMode(), QPrintPreviewWidget::FitToWidth);
        window.command("wholePage")->trigger();
        QCOMPARE(window.previewWidget()->zoomMode(), QPrintPreviewWidget::FitInView);
        if (const QByteArray shot = qgetenv("TELVANE_SCREENSHOT_DIR"); !shot.isEmpty())
            window.grab().save(QString::fromLocal8Bit(shot) + "/print-preview.png");
        window.command("close")->trigger();
        QVERIFY(!window.isVisible());
    }

    // The print dialog's page range is what goes out; a printer that cannot be started
    // (here a file in a folder that does not exist) or a range without pages is said.
    void printRangeAndFailure()
    {
        openRows(120);
        GridPrint print = listPrint();
        PrintPreviewWindow window(print);
        QStringList warnings;
        window.showWarning = [&](const QString& text) { warnings << text; };
        auto pdfPrinter = [](const QString& path) {
            auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
            printer->setOutputFormat(QPrinter::PdfFormat);
            printer->setOutputFileName(path);
            printer->setPageSize(QPageSize(QPageSize::A4));
            return printer;
        };
        const QString pdf = m_dir.filePath("range.pdf");
        auto printer = pdfPrinter(pdf);
        QCOMPARE(print.pageCount(*printer), 3);
        printer->setPrintRange(QPrinter::PageRange);
        printer->setFromTo(2, 2);
        QVERIFY(window.printTo(*printer));
        printer.reset(); // the file is complete once the printer is gone
        QCOMPARE(pdfPages(pdf), 1);
        QVERIFY(
            QRegularExpression(QStringLiteral("Page +2\\b")).match(pageText(pdf, 1)).hasMatch());
        QVERIFY(warnings.isEmpty());

        printer = pdfPrinter(m_dir.filePath("no-such-folder/x.pdf"));
        QVERIFY(!window.printTo(*printer));
        QCOMPARE(warnings, QStringList({QStringLiteral("印刷できませんでした。")}));

        printer = pdfPrinter(m_dir.filePath("beyond.pdf"));
        printer->setPrintRange(QPrinter::PageRange);
        printer->setFromTo(4, 5);
        QVERIFY(!window.printTo(*printer));
        QCOMPARE(warnings.size(), 2);
    }
};

QTEST_MAIN(TestGridPrint)
#include "tst_gridprint.moc"
