// What a call-log refresh costs the desk's GUI thread once the worker has read the rows:
// the swap into the grid (keeping the cursor's record and the top row) and the paint
// that follows, as a whole new read and as the changes since the grid's read, for a call log of N
// rows (21,000: the ten-day window of a heavy office's 1.5 million calls). The rows are made up
// here: the read itself runs on the worker and is DataModuleBench's to measure.
//
//   LogSwapBench [--rows N] [--swaps N]
//
// Run it under Xvfb (xvfb-run -a) for real painting, or QT_QPA_PLATFORM=offscreen.

#include "ClientUi.h"
#include "DeskDatabase.h"
#include "HeavyOffice.h"
#include "IniFile.h"
#include "PrintingClientUi.h"
#include "TDM1.h"
#include "TFormMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace telvane;
using namespace telvane::bench;

namespace {

class NowClock : public Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    int random(int bound) override { return bound - 1; }
};

// A call log as the worker hands it over: QSyslog's columns, newest first, `extra` calls
// newer than the rest.
ShapedResult makeLog(const DataSet& syslog, int rows, int offset)
{
    db::RowSet rs;
    const DataSetShape shape = syslog.shape();
    for (const FieldSpec& f : shape.specs) {
        db::ColumnType type = db::ColumnType::Text;
        if (f.name == "LogDate" || f.name == "EndDate")
            type = db::ColumnType::Timestamp;
        rs.columns.push_back({f.name, type, 20, 0});
    }
    // One clock for every read: the same call keeps its time stamp across reads.
    static const QDateTime newest = QDateTime::currentDateTime();
    for (int i = 0; i < rows; ++i) {
        std::vector<db::Cell> row(rs.columns.size());
        const int age = i - offset; // an offset moves every row one place down
        for (std::size_t c = 0; c < rs.columns.size(); ++c) {
            const std::string& name = shape.specs[c].name;
            std::string v;
            if (name == "LogDate")
                v = newest.addSecs(-40 * age).toString("yyyy-MM-dd HH:mm:ss").toStdString();
            else if (name == "TelNo")
                v = "03" + std::to_string(10000000 + (age * 7919) % 100000);
            else if (name == "SR")
                v = age % 3 ? "R" : "S";
            else if (name == "TokuiNameS")
                v = age % 4 ? "Customer " + std::to_string(age % 5000) : "";
            else if (name == "Charge")
                v = std::to_string(age % 200);
            else if (name == "SyslogHost")
                v = "192.168.0.1";
            else if (name == "PeerName")
                v = std::to_string(age % 4);
            row[c] = {v.empty(), v};
        }
        rs.rows.push_back(std::move(row));
    }
    return ShapeResult(shape, std::move(rs));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    int rows = 21000;
    int swaps = 30;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--rows")
            rows = args[i + 1].toInt();
        else if (args[i] == "--swaps")
            swaps = args[i + 1].toInt();
    }

    QTemporaryDir dir;
    const std::string ini = dir.filePath("tsyslog.ini").toStdString();
    IniFile(ini).writeInteger("General", "Port", 0);
    PrintingClientUi ui;
    NowClock clock;
    // The desk's workers (they connect only when asked; nothing is asked here): the rows a
    // swap replaces are freed on their thread. They outlive the main window, which stops
    // its work on them when it closes, as in the desk.
    DeskDatabase database(db::ConnectionParams{}, {});
    TFormMain main(ui, ini);
    TDM1 dm(ini, ui, clock);
    main.SetDataModule(&dm);
    main.SetDeskDatabase(&database);
    main.resize(900, 600);
    main.show();
    app.processEvents();

    main.AdoptLog(makeLog(*dm.QSyslog(), rows, 0));
    app.processEvents();
    // Scrolled into the log with the cursor there: the swap has to find both records.
    QTableView* grid = main.LogGrid();
    grid->scrollTo(dm.QSyslog()->index(rows / 2, 1), QAbstractItemView::PositionAtTop);
    grid->setCurrentIndex(dm.QSyslog()->index(rows / 2 + 3, 1));
    app.processEvents();

    std::vector<double> swapMs;
    std::vector<double> totalMs;
    std::vector<double> resetMs;
    for (int s = 1; s <= swaps; ++s) {
        ShapedResult next = makeLog(*dm.QSyslog(), rows, s);
        QElapsedTimer t;
        t.start();
        main.AdoptLog(std::move(next));
        const double swap = t.nsecsElapsed() / 1e6;
        grid->viewport()->repaint();
        app.processEvents();
        swapMs.push_back(swap);
        totalMs.push_back(t.nsecsElapsed() / 1e6);
        // The model's part alone: rows in, the old ones freed, the grid reset.
        ShapedResult again = makeLog(*dm.QSyslog(), rows, s);
        t.restart();
        database.discard(dm.QSyslog()->adopt(std::move(again)));
        resetMs.push_back(t.nsecsElapsed() / 1e6);
        app.processEvents();
    }
    // The same call events as the worker now sends them: the changes since the grid's
    // read (here one call in at the top, one out at the end), applied as row inserts.
    std::vector<int> keys;
    for (const char* name : {"LogDate", "TelNo", "SR", "SyslogHost", "PeerName"})
        keys.push_back(dm.QSyslog()->fieldIndex(name));
    std::vector<double> diffMs;
    std::vector<double> changeMs;
    std::vector<double> changeTotalMs;
    {
        ShapedResult first = makeLog(*dm.QSyslog(), rows, 0);
        std::vector<std::vector<db::Cell>> held = first.rows;
        main.AdoptLog(std::move(first));
        app.processEvents();
        grid->scrollTo(dm.QSyslog()->index(rows / 2, 1), QAbstractItemView::PositionAtTop);
        grid->setCurrentIndex(dm.QSyslog()->index(rows / 2 + 3, 1));
        app.processEvents();
        for (int s = 1; s <= swaps; ++s) {
            ShapedResult next = makeLog(*dm.QSyslog(), rows, s);
            std::vector<std::vector<db::Cell>> copy = next.rows;
            QElapsedTimer t;
            t.start();
            ShapedChanges changes = DiffRows(held, std::move(next), keys); // the worker's part
            diffMs.push_back(t.nsecsElapsed() / 1e6);
            held = std::move(copy);
            if (changes.whole) {
                std::fprintf(stderr, "the changes came whole\n");
                return 1;
            }
            t.restart();
            main.AdoptLogChanges(std::move(changes));
            const double swap = t.nsecsElapsed() / 1e6;
            grid->viewport()->repaint();
            app.processEvents();
            changeMs.push_back(swap);
            changeTotalMs.push_back(t.nsecsElapsed() / 1e6);
        }
    }
    auto pct = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
    };
    std::printf("call log of %d rows, %d swaps on the GUI thread (ms)\n", rows, swaps);
    std::printf("  swap (rows in, cursor and top row kept): p50 %.2f  p99 %.2f  max %.2f\n",
                pct(swapMs, 0.5), pct(swapMs, 0.99), pct(swapMs, 1.0));
    std::printf("  of which the model reset alone:          p50 %.2f  p99 %.2f  max %.2f\n",
                pct(resetMs, 0.5), pct(resetMs, 0.99), pct(resetMs, 1.0));
    std::printf("  swap + repaint + events:                 p50 %.2f  p99 %.2f  max %.2f\n",
                pct(totalMs, 0.5), pct(totalMs, 0.99), pct(totalMs, 1.0));
    std::printf("as changes (one row in at the top, one out at the end):\n");
    std::printf("  comparison on the worker:                p50 %.2f  p99 %.2f  max %.2f\n",
                pct(diffMs, 0.5), pct(diffMs, 0.99), pct(diffMs, 1.0));
    std::printf("  rows applied, cursor and top row kept:   p50 %.2f  p99 %.2f  max %.2f\n",
                pct(changeMs, 0.5), pct(changeMs, 0.99), pct(changeMs, 1.0));
    std::printf("  applied + repaint + events:              p50 %.2f  p99 %.2f  max %.2f\n",
                pct(changeTotalMs, 0.5), pct(changeTotalMs, 0.99), pct(changeTotalMs, 1.0));
    // The figures are out before the windows and workers go (stdout to a file is buffered).
    std::fflush(stdout);
    return 0;
}
