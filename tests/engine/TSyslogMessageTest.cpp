// The broadcast message window under the offscreen platform.
#include "TSyslogMessage.h"
#include "CallReport.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

using namespace telvane;

namespace {

// Finds the label by its object name, so the tests depend on the names the window gives its
// children. findChild returns null when no child has that name.
QLabel* Counter(TSyslogMessage* w)
{
    return w->findChild<QLabel*>("lblCounter");
}

QPlainTextEdit* Memo(TSyslogMessage* w)
{
    return w->findChild<QPlainTextEdit*>("Memo1");
}

QTimer* Timer(TSyslogMessage* w)
{
    return w->findChild<QTimer*>("Timer1");
}

// Runs the window's clock fast; the real interval is checked in `layout`.
void Hurry(TSyslogMessage* w)
{
    // Called after ShowText, when the timer is already running. Qt restarts an active timer when
    // its interval is set, so the next tick comes 20 ms from here.
    Timer(w)->setInterval(20);
}

} // namespace

class TSyslogMessageTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void layout();
    void lineBreaksShowAsLines_data();
    void lineBreaksShowAsLines();
    void popOfOneClosesAtFirstTick();
    void countsDownAndCloses();
    void stopKeepsItOpen();
    void popZeroNeverCloses();
    void windowsCountByThemselves();
};

// Qt Test calls this after each test function and each data row. Pop is shared by all windows, so
// a value set by one test would leak into the next without the reset to 20. topLevelWidgets
// returns a list by value, which lets the loop delete while it walks.
void TSyslogMessageTest::cleanup()
{
    TSyslogMessage::SetPop(20);
    for (QWidget* w : QApplication::topLevelWidgets())
        delete w;
}

void TSyslogMessageTest::layout()
{
    QCOMPARE(TSyslogMessage::Pop(), 20);
    // The window deletes itself on close, so the test holds it through a QPointer, which turns
    // null at that moment instead of dangling.
    QPointer<TSyslogMessage> w = new TSyslogMessage;
    // The label holds this placeholder until ShowText writes the current Pop into it.
    QCOMPARE(Counter(w)->text(), "00000");
    QVERIFY(!w->isVisible());

    QCOMPARE(w->windowTitle(), QStringLiteral("メッセージ"));
    QVERIFY(w->windowFlags().testFlag(Qt::Tool));
    QVERIFY(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(w->testAttribute(Qt::WA_DeleteOnClose));
    QCOMPARE(w->size(), QSize(344, 150));
    QCOMPARE(w->geometry().center(), QGuiApplication::primaryScreen()->geometry().center());

    QCOMPARE(Memo(w)->palette().color(QPalette::Base), QColor(255, 255, 221));
    QCOMPARE(Memo(w)->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(w->findChild<QPushButton*>("BitBtn1")->text(), QStringLiteral("閉じる"));
    QCOMPARE(w->findChild<QPushButton*>("BitBtn2")->text(), QStringLiteral("ストップ"));
    QCOMPARE(w->findChild<QWidget*>("Panel1")->height(), 41);
    QCOMPARE(Timer(w)->interval(), 1000);
    QVERIFY(!Timer(w)->isActive());

    w->ShowText("Speak text");
    QVERIFY(w->isVisible());
    QCOMPARE(Counter(w)->text(), "20");
    QCOMPARE(w->Remaining(), 20);
    QVERIFY(Timer(w)->isActive());
    QCOMPARE(TSyslogMessage::Current(), w.data());

    QTest::mouseClick(w->findChild<QPushButton*>("BitBtn1"), Qt::LeftButton);
    // Closing defers the deletion to the event loop, so the check has to spin the loop until the
    // pointer clears.
    QTRY_VERIFY(w.isNull());
    QVERIFY(TSyslogMessage::Current() == nullptr);
}

void TSyslogMessageTest::lineBreaksShowAsLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("two lines") << QByteArray("Speak:Meeting at 3<br>Room B")
                               << QStringList{"Meeting at 3", "Room B"};
    // Three breaks make four lines: the leading break gives an empty first line and the doubled
    // one an empty third line.
    QTest::newRow("empty lines") << QByteArray("Speak:<br>a<br><br>b")
                                 << QStringList{"", "a", "", "b"};
    QTest::newRow("shift_jis") << QByteArray("Speak:\x89\xef\x8b\x63<br>\x8e\x4f\x8a\x4b")
                               << QStringList{QStringLiteral("会議"), QStringLiteral("三階")};
    // A QPlainTextEdit document has at least one block, so an empty message counts as one empty
    // line, not zero.
    QTest::newRow("empty text") << QByteArray("Speak:") << QStringList{""};
}

void TSyslogMessageTest::lineBreaksShowAsLines()
{
    QFETCH(QByteArray, line);
    QFETCH(QStringList, lines);
    // The row passes through the real parser first, so the test covers the way from the raw bytes
    // to the text on screen.
    const TCallReport r = ParseCallReport(line.toStdString(), "192.0.2.10");
    QCOMPARE(r.Kind, rkSpeak);

    // Nothing closes this window here; cleanup deletes it after the row.
    auto* w = new TSyslogMessage;
    w->ShowText(r.Value);
    QPlainTextEdit* memo = Memo(w);
    // The count comes first because a block number past the end yields an empty text, which would
    // pass for an expected empty line.
    QCOMPARE(memo->blockCount(), lines.size());
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(memo->document()->findBlockByNumber(i).text(), lines[i]);
}

void TSyslogMessageTest::popOfOneClosesAtFirstTick()
{
    TSyslogMessage::SetPop(1);
    QPointer<TSyslogMessage> w = new TSyslogMessage;
    w->ShowText("bye");
    QCOMPARE(Counter(w)->text(), "1");
    // 700 ms is well inside the first 1000 ms interval, so a window that closed at once, without
    // waiting for a tick, is caught here.
    QTest::qWait(700);
    QVERIFY(!w.isNull());
    // Real clock: the first tick comes after one second.
    QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), 1500);
}

void TSyslogMessageTest::countsDownAndCloses()
{
    TSyslogMessage::SetPop(4);
    QPointer<TSyslogMessage> w = new TSyslogMessage;
    w->ShowText("x");
    QStringList seen{Counter(w)->text()};
    // The visibility test drops the closing tick, where the window may be hidden but not yet
    // deleted. From 4, three ticks record 3, 2 and 1; the fourth closes the window, so no "0" is
    // seen.
    connect(Timer(w), &QTimer::timeout, this, [&] {
        if (w && w->isVisible())
            seen << Counter(w)->text();
    });
    Hurry(w);
    QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), 2000);
    // The window's own tick handler runs before this one; the last tick closes it.
    QCOMPARE(seen, QStringList({"4", "3", "2", "1"}));
}

void TSyslogMessageTest::stopKeepsItOpen()
{
    TSyslogMessage::SetPop(1);
    QPointer<TSyslogMessage> w = new TSyslogMessage;
    w->ShowText("stay");
    QTest::mouseClick(w->findChild<QPushButton*>("BitBtn2"), Qt::LeftButton);
    QVERIFY(!Timer(w)->isActive());
    QTest::qWait(1500); // past Pop on the real clock
    QVERIFY(!w.isNull());
    QVERIFY(w->isVisible());
    QCOMPARE(Counter(w)->text(), "1");

    // Stopping the countdown must leave the close button working.
    QTest::mouseClick(w->findChild<QPushButton*>("BitBtn1"), Qt::LeftButton);
    QTRY_VERIFY(w.isNull());
}

void TSyslogMessageTest::popZeroNeverCloses()
{
    TSyslogMessage::SetPop(0);
    QPointer<TSyslogMessage> w = new TSyslogMessage;
    w->ShowText("x");
    Hurry(w);
    // A start of 1 reaches 0 on the first tick and closes. A start of 0 goes straight to -1 and on
    // downwards, so the window stays and the label shows a minus sign.
    QTRY_VERIFY_WITH_TIMEOUT(w->Remaining() <= -3, 2000);
    QVERIFY(w->isVisible());
    QVERIFY(Counter(w)->text().startsWith('-'));
}

void TSyslogMessageTest::windowsCountByThemselves()
{
    TSyslogMessage::SetPop(3);
    QPointer<TSyslogMessage> first = new TSyslogMessage;
    first->ShowText("first");
    QPointer<TSyslogMessage> second = new TSyslogMessage;
    second->ShowText("second");
    QCOMPARE(TSyslogMessage::Current(), second.data());

    // The first window is stopped before its first tick and just the second is sped up. The 3 left
    // on the first shows that the count belongs to the window, although both took their start from
    // the shared Pop.
    QTest::mouseClick(first->findChild<QPushButton*>("BitBtn2"), Qt::LeftButton);
    Hurry(second);
    QTRY_VERIFY_WITH_TIMEOUT(second.isNull(), 2000);
    QVERIFY(!first.isNull());
    QCOMPARE(first->Remaining(), 3);
    QVERIFY(first->isVisible());
}

QTEST_MAIN(TSyslogMessageTest)
#include "TSyslogMessageTest.moc"
