// CP932 <-> UTF-8 / QString: what the widgets show of the system's byte texts.
#include "Cp932.h"
#include "Cp932Qt.h"

#include <QTest>

using namespace telvane;

// Each direction has its own table, since the conversion is not reversible for all texts: bad
// bytes become U+FFFD on the way in, and characters without a CP932 code become "?" on the way
// out.
class Cp932Test : public QObject
{
    Q_OBJECT

private slots:
    void toUnicode_data();
    void toUnicode();
    void fromUnicode_data();
    void fromUnicode();
};

void Cp932Test::toUnicode_data()
{
    QTest::addColumn<QByteArray>("cp932");
    QTest::addColumn<QString>("text");

    QTest::newRow("ascii") << QByteArray("TEL1 0312") << QStringLiteral("TEL1 0312");
    QTest::newRow("kanji") << QByteArray("\x89\xef\x8b\x63") << QStringLiteral("会議");
    // The second byte equals an ASCII backslash. It must be consumed together with its lead byte
    // and not be read as a character of its own.
    QTest::newRow("trail byte 0x5c") << QByteArray("\x95\x5c") << QStringLiteral("表");
    QTest::newRow("half-width kana") << QByteArray("\xb1\xb2") << QStringLiteral("ｱｲ");
    // Vendor additions that plain Shift_JIS lacks.
    QTest::newRow("circled one") << QByteArray("\x87\x40") << QStringLiteral("①");
    // CP932 maps these bytes to the full-width tilde U+FF5E, where other Shift_JIS tables use the
    // wave dash U+301C. The "full-width tilde" row below checks the way back.
    QTest::newRow("wave dash") << QByteArray("\x81\x60") << QStringLiteral("～");
    QTest::newRow("cr lf kept") << QByteArray("a\r\nb") << QStringLiteral("a\r\nb");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("lone lead byte at end") << QByteArray("ab\x81") << QStringLiteral("ab\uFFFD");
    // A blank cannot be a trail byte, so only the lead byte is replaced and the blank survives.
    QTest::newRow("lead byte then blank") << QByteArray("\x81 x") << QStringLiteral("\uFFFD x");
    QTest::newRow("bad byte keeps the rest")
        << QByteArray("\xa0\x89\xef") << QStringLiteral("\uFFFD会");
    QTest::newRow("zero byte") << QByteArray("a\0b", 3) << QString::fromUtf8("a\0b", 3);
}

void Cp932Test::toUnicode()
{
    QFETCH(QByteArray, cp932);
    QFETCH(QString, text);
    const std::string_view in(cp932.constData(), static_cast<std::size_t>(cp932.size()));
    // Both decoders are held to the same expected text, so the QString and the UTF-8 route cannot
    // drift apart.
    QCOMPARE(fromCp932(in), text);
    const std::string utf8 = Cp932ToUtf8(in);
    QCOMPARE(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())), text);
}

void Cp932Test::fromUnicode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("cp932");

    QTest::newRow("kanji") << QStringLiteral("会議 B") << QByteArray("\x89\xef\x8b\x63 B");
    QTest::newRow("circled one") << QStringLiteral("①") << QByteArray("\x87\x40");
    QTest::newRow("full-width tilde") << QStringLiteral("～") << QByteArray("\x81\x60");
    // This character takes two UTF-16 units in a QString but must give a single "?", so
    // replacement goes by code point.
    QTest::newRow("not in cp932") << QStringLiteral("a\U0001F600b") << QByteArray("a?b");
    QTest::newRow("hangul") << QStringLiteral("한x") << QByteArray("?x");
    QTest::newRow("empty") << QString() << QByteArray();
}

void Cp932Test::fromUnicode()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, cp932);
    const std::string out = toCp932(text);
    QCOMPARE(QByteArray(out.data(), static_cast<qsizetype>(out.size())), cp932);
}

QTEST_GUILESS_MAIN(Cp932Test)
#include "Cp932Test.moc"
