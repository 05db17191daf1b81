// Qt's own texts in Japanese: the standard buttons of the desk's message boxes, the
// print dialog and the file dialog's replace question, with Qt's catalogue installed as
// the desk installs it. TELVANE_SCREENSHOT_DIR: pictures of the boxes as shown.
#include "GuiUi.h"
#include "QtJapanese.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace telvane;

namespace {

// Runs fn on the next modal window once it is shown.
void whenModal(std::function<void(QWidget*)> fn)
{
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        fn(w);
    });
    timer->start();
}

void shoot(QWidget* w, const char* name)
{
    if (const QByteArray dir = qgetenv("TELVANE_SCREENSHOT_DIR"); !dir.isEmpty())
        w->grab().save(QString::fromLocal8Bit(dir) + "/" + name);
}

bool isJapanese(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() >= 0x3040 && c.unicode() <= 0x9FFF)
            return true;
    return false;
}

} // namespace

class TestJapanese : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(InstallQtJapanese(*qApp)); }

    // The delete confirmation: はい / いいえ, No the default, No answers false.
    void yesNoBox()
    {
        GuiUi ui;
        QString yes;
        QString no;
        bool noIsDefault = false;
        whenModal([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QVERIFY(box);
            yes = box->button(QMessageBox::Yes)->text();
            no = box->button(QMessageBox::No)->text();
            noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
            shoot(box, "yes-no.png");
            box->button(QMessageBox::No)->click();
        });
        QVERIFY(!ui.askYesNo(QStringLiteral("確認"), QStringLiteral("削除してよろしいですか？"),
                             UiSeam::Icon::Warning, false));
        QVERIFY2(yes.contains(QStringLiteral("はい")), qPrintable(yes));
        QVERIFY2(no.contains(QStringLiteral("いいえ")), qPrintable(no));
        QVERIFY(noIsDefault);

        QString ok;
        QString cancel;
        whenModal([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QVERIFY(box);
            ok = box->button(QMessageBox::Ok)->text();
            cancel = box->button(QMessageBox::Cancel)->text();
            box->button(QMessageBox::Cancel)->click();
        });
        QVERIFY(!ui.confirm(QStringLiteral("確認"), QStringLiteral("データをすべて削除します。"),
                            UiSeam::Icon::Warning, false));
        QVERIFY2(cancel.contains(QStringLiteral("キャンセル")), qPrintable(cancel));
        QVERIFY(!ok.isEmpty());
    }

    // The print dialog speaks Japanese: its title and its buttons.
    void printDialog()
    {
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        QPrintDialog dialog(&printer);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QStringList buttons;
        for (const QPushButton* b : dialog.findChildren<QPushButton*>())
            if (b->isVisible())
                buttons << b->text();
        shoot(&dialog, "print-dialog.png");
        dialog.reject();
        QVERIFY2(isJapanese(dialog.windowTitle()), qPrintable(dialog.windowTitle()));
        QVERIFY2(buttons.join(' ').contains(QStringLiteral("キャンセル")),
                 qPrintable(buttons.join(' ')));
        QVERIFY2(buttons.join(' ').contains(QStringLiteral("印刷")), qPrintable(buttons.join(' ')));
    }

    // The save dialog's question before it replaces a file.
    void replaceQuestion()
    {
        const char* source = "%1 already exists.\nDo you want to replace it?";
        const QString text = QCoreApplication::translate("QFileDialog", source);
        QVERIFY2(text != QLatin1String(source) && isJapanese(text), qPrintable(text));
    }
};

QTEST_MAIN(TestJapanese)
#include "tst_japanese.moc"
