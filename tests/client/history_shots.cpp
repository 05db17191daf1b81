// Not a test: draws the call history of the demo office (create-db --demo, its weeks of
// calls) as the desk opens it from a caller's pop-up, and its print preview, into PNG
// files for a person to look at. Needs the test servers (MariaDB).
//   xvfb-run -a build-dev/bin/history-shots OUTDIR
#include "ClientSession.h"
#include "IniFile.h"
#include "PrintPreviewWindow.h"
#include "ScriptedClientUi.h"
#include "TFormHistory.h"
#include "TFormMain.h"
#include "TFormPop.h"
#include "TestDatabases.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <cstdio>

using namespace telvane;
using namespace telvane::test;

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(out);
    QTemporaryDir dir;
    // Must be set before the session starts: the single-instance lock lives in this folder, and a
    // desk the user has open would otherwise make Start() report that it is already running.
    qputenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit());
    TestDatabase db;
    try {
        db = createTestDatabase(Engine::MySql, "historyshots", 0, true, true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "history-shots: %s\n", e.what());
        return 1;
    }
    // Stays 1 unless the last picture is reached, so a failed start, a missing pop-up or a missing
    // history window ends as a failure.
    int status = 1;
    {
        // Port 0 lets the system choose a free port. The probe is closed again so that the desk
        // can bind that number itself.
        QUdpSocket probe;
        probe.bind(QHostAddress::AnyIPv4, 0);
        const int port = probe.localPort();
        probe.close();
        const std::string ini = dir.filePath(QStringLiteral("tsyslog.ini")).toStdString();
        {
            IniFile file(ini);
            writeDatabaseSettings(file, db);
            file.writeInteger("General", "Port", port);
        }
        ScriptedClientUi ui;
        FixedClock clock;
        clock.current = QDateTime::currentDateTime();
        ClientOptions options;
        options.iniPath = QString::fromStdString(ini);
        ClientSession session(ui, clock, options);
        if (session.Start() == ClientSession::Result::Running) {
            QUdpSocket sender;
            sender.writeDatagram("<30>TEL2 InComing Call from 0312345678 ring",
                                 QHostAddress::LocalHost, quint16(port));
            // The caller is looked up in the background, so this waits for the pop-up to carry
            // customer 1, the owner of the number sent above, and not just for a pop-up to exist.
            if (QTest::qWaitFor([] { return FormPop() && FormPop()->TokuiID == "1"; }, 10000)) {
                TFormPop* pop = FormPop();
                QTest::qWait(300);
                pop->grab().save(out + "/history-pop.png");
                // Set before the print button is clicked below: the handler receives the finished
                // print and takes the preview's picture in place of printing.
                TFormHistory::SetPrinter([&](GridPrint& print, QWidget* owner) {
                    PrintPreviewWindow preview(print, owner);
                    preview.show();
                    QTest::qWait(800);
                    preview.grab().save(out + "/history-preview.png");
                });
                pop->ShowHistory();
                const auto forms = session.MainWindow()->findChildren<TFormHistory*>();
                if (!forms.isEmpty()) {
                    TFormHistory* form = forms.front();
                    (void)QTest::qWaitFor([&] { return !form->Busy(); }, 20000);
                    // The wait for the rows can time out without stopping the run; the picture
                    // then shows whatever has loaded. The short pause lets the window repaint
                    // first.
                    QTest::qWait(300);
                    form->grab().save(out + "/history-window.png");
                    form->BtnPrintClick();
                    (void)QTest::qWaitFor([&] { return !form->Exporting(); }, 20000);
                    // Ticking the box makes the window read its rows again, so a second wait on
                    // Busy() comes before the last picture.
                    form->Children()->setChecked(true);
                    (void)QTest::qWaitFor([&] { return !form->Busy(); }, 20000);
                    QTest::qWait(300);
                    form->grab().save(out + "/history-window-children.png");
                    status = 0;
                }
            }
        }
        // The handler refers to the local variable out, so it is removed before main returns,
        // whether or not pictures were made.
        TFormHistory::SetPrinter(nullptr);
    }
    // Runs after the block above has ended, when the session is already destroyed, and on failed
    // runs too, so no test database is left behind.
    dropTestDatabase(db);
    if (status == 0)
        std::printf("history-shots: pictures in %s\n", qPrintable(out));
    return status;
}
