// Not a test: draws every master window with the demo data into PNG files, for a person
// to look at (layout, captions, Japanese text). Needs the test servers (MariaDB).
//   xvfb-run -a build-dev/bin/masters-shots OUTDIR
#include "MastersFixture.h"

#include "Desktop.h"
#include "QtJapanese.h"
#include "TFormAddTelNo.h"
#include "TFormCust.h"
#include "TFormCustView.h"
#include "TFormSelect.h"
#include "TFormUser.h"
#include "TVkDBSearch.h"

#include <QDir>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

using namespace telvane;
using namespace telvane::test;

namespace {

// Shows the window, lets events run for 200 ms so that layout and painting can finish, and grabs
// the window's own content. It is hidden again afterwards, so a caller that needs it on screen
// must show it once more.
void shoot(QWidget* w, const QString& path)
{
    w->show();
    QTest::qWait(200);
    w->grab().save(path);
    w->hide();
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    InstallQtJapanese(app);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(out);
    try {
        TestDatabase db = createTestDatabase(Engine::MySql, "shots", 0, false);
        MasterDesk desk;
        if (!desk.start(db, 0, {"Hide/Vexo=yes", "General/TokuiCodeKeta=4"}))
            return 1;
        TDM1& dm = *desk.dm;
        QWidget owner; // the opener: the main window's font
        owner.setFont(PGothicFont(12));

        for (const char* mode : {"Tel", "Tokui", "User"}) {
            TFormCustView view(dm, &owner);
            view.Mode = QLatin1String(mode);
            view.PrepareList(mode == std::string("Tel") ? "0455551234" : "");
            shoot(&view, out + QStringLiteral("/list-%1.png").arg(QLatin1String(mode)));
            if (mode == std::string("Tokui")) {
                // shoot() hid the list, so it is shown again as the owner of the search window.
                // The script has to be armed before DoSearch, which returns only when the search
                // window is closed.
                TVkDBSearch* search = view.VkDBSearch1();
                search->OwnerForm = &view;
                view.show();
                whenModal([&](QWidget* w) {
                    QTest::qWait(200);
                    w->grab().save(out + QStringLiteral("/search.png"));
                    w->close();
                });
                search->DoSearch();
                view.hide();
            }
        }
        {
            TFormAddTelNo d(dm, &owner);
            d.TargetTelNo = "0312345678";
            // FormShow fills the boxes from the target number. exec() would block, so the dialog
            // is loaded and drawn without it.
            d.FormShow();
            shoot(&d, out + QStringLiteral("/telno.png"));
        }
        {
            TFormCust d(dm, &owner);
            d.EditMode = QStringLiteral("修正");
            d.TargetTokuiID = 1;
            d.FormShow();
            shoot(&d, out + QStringLiteral("/cust-basic.png"));
            // The second page belongs to the same loaded dialog, so only the tab changes between
            // the two pictures.
            d.PageControl()->setCurrentIndex(1);
            shoot(&d, out + QStringLiteral("/cust-detail.png"));
        }
        {
            TFormUser d(dm, &owner);
            d.EditMode = QStringLiteral("修正");
            d.TargetUserID = "003";
            d.FormShow();
            shoot(&d, out + QStringLiteral("/user.png"));
        }
        {
            TFormSelect d(dm, &owner);
            // The list is opened and handed over here because RunSelection would wait in a modal
            // loop.
            dm.QTokuiIchiran()->open();
            d.SetList(dm.QTokuiIchiran());
            shoot(&d, out + QStringLiteral("/select.png"));
        }
    } catch (const std::exception& e) {
        // A failed connection or statement ends the run with exit code 1; pictures saved before it
        // stay.
        qCritical("%s", e.what());
        return 1;
    }
    return 0;
}
