// The Shift_JIS byte rules that the EUC-JP, UTF-8 and ISO-2022-JP conversions share.
#include "SjisCodec.h"

#include <QTest>

using namespace telvane;

class SjisCodecTest : public QObject
{
    Q_OBJECT

private slots:
    void charLength_data();
    void charLength();
    void jisPosition_data();
    void jisPosition();
    void ibmTwin_data();
    void ibmTwin();
};

void SjisCodecTest::charLength_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<int>>("lengths"); // of each character from the start

    QTest::newRow("ascii") << QByteArray("ab") << QList<int>{1, 1};
    QTest::newRow("kanji with 0x5C trail") << QByteArray("\x95\x5c"
                                                         "a")
                                           << QList<int>{2, 1};
    QTest::newRow("half-width kana") << QByteArray("\xb1\xb2") << QList<int>{1, 1};
    QTest::newRow("IBM and user-defined") << QByteArray("\xfa\x40\xf0\x40") << QList<int>{2, 2};
    QTest::newRow("lead byte cut off") << QByteArray("a\x81") << QList<int>{1, 1};
    QTest::newRow("lead byte before a blank") << QByteArray("\x81 x") << QList<int>{1, 1, 1};
    QTest::newRow("lead byte before 0x7F") << QByteArray("\x81\x7f") << QList<int>{1, 1};
}

void SjisCodecTest::charLength()
{
    QFETCH(QByteArray, text);
    QFETCH(QList<int>, lengths);
    const std::string_view s(text.constData(), std::size_t(text.size()));
    QList<int> got;
    for (std::size_t i = 0; i < s.size(); i += sjis::CharLength(s, i))
        got.append(int(sjis::CharLength(s, i)));
    QCOMPARE(got, lengths);
}

void SjisCodecTest::jisPosition_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("cell");

    QTest::newRow("first (full-width space)") << 0x8140 << 0x21 << 0x21;
    QTest::newRow("trail below 0x7F") << 0x817E << 0x21 << 0x5F;
    QTest::newRow("trail above 0x7F") << 0x8180 << 0x21 << 0x60;
    QTest::newRow("even row") << 0x829F << 0x24 << 0x21;   // ぁ
    QTest::newRow("NEC row 13") << 0x8740 << 0x2D << 0x21; // ①
    QTest::newRow("second lead range") << 0xE040 << 0x5F << 0x21;
    QTest::newRow("last of JIS X 0208") << 0xEAA4 << 0x74 << 0x26; // 熙
    QTest::newRow("NEC-selected") << 0xED40 << 0x79 << 0x21;       // 纊
}

void SjisCodecTest::jisPosition()
{
    QFETCH(int, code);
    QFETCH(int, row);
    QFETCH(int, cell);
    const sjis::JisCode jis =
        sjis::ToJis(static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xFF));
    QCOMPARE(jis.row, row);
    QCOMPARE(jis.cell, cell);
    QCOMPARE(int(sjis::FromJis(row, cell)), code);
}

void SjisCodecTest::ibmTwin_data()
{
    QTest::addColumn<int>("ibm");
    QTest::addColumn<int>("twin"); // 0: none

    QTest::newRow("small roman one, NEC-selected") << 0xFA40 << 0xEEEF;
    QTest::newRow("roman one, NEC row 13") << 0xFA4A << 0x8754;
    QTest::newRow("not sign, NEC-selected before JIS X 0208") << 0xFA54 << 0xEEF9;
    QTest::newRow("kabushiki, NEC row 13") << 0xFA58 << 0x878A;
    QTest::newRow("kanji, NEC-selected") << 0xFA5C << 0xED40;
    QTest::newRow("last kanji") << 0xFC4B << 0xEEEC;
    QTest::newRow("past the last") << 0xFC4C << 0;
    QTest::newRow("not an IBM code") << 0x889F << 0;
}

void SjisCodecTest::ibmTwin()
{
    QFETCH(int, ibm);
    QFETCH(int, twin);
    const auto got = sjis::IbmTwin(std::uint16_t(ibm));
    QCOMPARE(got.has_value(), twin != 0);
    if (got)
        QCOMPARE(int(*got), twin);
}

QTEST_APPLESS_MAIN(SjisCodecTest)
#include "SjisCodecTest.moc"
