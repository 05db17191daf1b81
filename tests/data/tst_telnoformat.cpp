// Numbers as shown and described, and as typed: every kind of number the router reports
// or a person enters, against the library's numbering plan and geocoder.
#include "Cp932Qt.h"
#include "CustomerImport.h"
#include "TelNoFormat.h"

#include <QTest>

#include <thread>
#include <vector>

using namespace telvane;

class TestTelNoFormat : public QObject
{
    Q_OBJECT

private slots:
    void shownAndDescribed_data()
    {
        QTest::addColumn<QByteArray>("stored"); // CP932 bytes, as in TSyslog.TelNo
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("description");

        auto row = [](const char* name, const QByteArray& stored, const QString& shown,
                      const QString& description) {
            QTest::newRow(name) << stored << shown << description;
        };
        // Areas of two, three, four and five digits: the hyphen follows the area code.
        row("Tokyo 03", "0312345678", "03-1234-5678", "東京（固定電話）");
        row("Osaka 06", "0612345678", "06-1234-5678", "大阪（固定電話）");
        row("Yokohama 045", "0451234567", "045-123-4567", "横浜（固定電話）");
        row("Sapporo 011", "0112345678", "011-234-5678", "札幌（固定電話）");
        row("Musashino 0422", "0422512345", "0422-51-2345", "武蔵野三鷹（固定電話）");
        row("Narita 0476", "0476123456", "0476-12-3456", "成田（固定電話）");
        row("Izu Oshima 04992", "0499212345", "04992-1-2345", "伊豆大島（固定電話）");
        // Not geographic: named by kind.
        row("mobile 070", "07012345678", "070-1234-5678", "携帯電話");
        row("mobile 080", "08012345678", "080-1234-5678", "携帯電話");
        row("mobile 090", "09012345678", "090-1234-5678", "携帯電話");
        row("IP 050", "05012345678", "050-1234-5678", "IP電話");
        row("toll-free 0120", "0120123456", "0120-123-456", "フリーダイヤル");
        row("toll-free 0800", "08001234567", "0800-123-4567", "フリーダイヤル");
        row("navi 0570", "0570064000", "0570-064-000", "ナビダイヤル");
        // Abroad through 010: the country code set off, the country named.
        row("international US", "01012125551234", "010 1 212-555-1234",
            "国際電話（アメリカ合衆国）");
        row("international UK", "010442012345678", "010 44 20 1234 5678", "国際電話（イギリス）");
        // A Japanese number dialled through 010 would lose digits in the national form.
        row("010 to Japan", "01081312345678", "01081312345678", "");
        // Call prefixes stay in front, the number behind them is read.
        row("184 prefix", "1840312345678", "184 03-1234-5678", "東京（固定電話）");
        row("186 prefix", "18609012345678", "186 090-1234-5678", "携帯電話");
        row("carrier 0077", "00770312345678", "0077 03-1234-5678", "東京（固定電話）");
        row("186 and carrier", "18600330612345678", "1860033 06-1234-5678", "大阪（固定電話）");
        row("184 alone", "184", "184", "");
        row("sub-address kept", "0312345678*1", "03-1234-5678*1", "東京（固定電話）");
        // What the library does not place is shown exactly as stored.
        row("unassigned 0180", "0180123456", "0180123456", "");
        row("too long", "0312345678901", "0312345678901", "");
        row("local without area", "12345678", "12345678", "");
        row("extension", "201", "201", "");
        row("SIP user part", "abcdefghij0123456789", "abcdefghij0123456789", "");
        row("SIP digits", "12345678901234567890", "12345678901234567890", "");
        row("withheld P", "P", "P", "");
        row("withheld ***", "***", "***", "");
        row("letters", "ABC", "ABC", "");
        row("kanji bytes", toCp932(QStringLiteral("内線")).c_str(), "内線", "");
        row("empty", "", "", "");
    }
    void shownAndDescribed()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, shown);
        QFETCH(QString, description);
        const std::string_view bytes(stored.constData(), std::size_t(stored.size()));
        QCOMPARE(fromCp932(FormatTelNo(bytes)), shown);
        QCOMPARE(fromCp932(DescribeTelNo(bytes)), description);
        // The cached answer is the computed one.
        QCOMPARE(fromCp932(FormatTelNo(bytes)), shown);
    }

    // Texts that are not CP932 a widget could show, or bytes that are no text, come back
    // byte for byte.
    void unknownBytesUnchanged()
    {
        const std::string odd("0\x81\x40\xFF\x82", 5);
        QCOMPARE(FormatTelNo(odd), odd);
        QCOMPARE(DescribeTelNo(odd), std::string());
        const std::string longText(200, '0');
        QCOMPARE(FormatTelNo(longText), longText);
    }

    // The grid paints from the desk's thread while a worker may format for a print job.
    void sameAnswersFromManyThreads()
    {
        const std::vector<std::string> numbers = {"0312345678", "09012345678", "0120123456", "201",
                                                  "01012125551234"};
        std::vector<std::string> expected;
        for (const std::string& n : numbers)
            expected.push_back(FormatTelNo(n) + "|" + DescribeTelNo(n));
        std::vector<std::thread> threads;
        std::vector<int> wrong(4, 0);
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 3000; ++i) {
                    // Distinct numbers too, so the cache fills and is dropped meanwhile.
                    const std::string fresh = "090" + std::to_string(20000000 + t * 3000 + i);
                    if (FormatTelNo(fresh).size() != fresh.size() + 2)
                        ++wrong[std::size_t(t)];
                    const std::size_t k = std::size_t(i) % numbers.size();
                    if (FormatTelNo(numbers[k]) + "|" + DescribeTelNo(numbers[k]) != expected[k])
                        ++wrong[std::size_t(t)];
                }
            });
        for (std::thread& th : threads)
            th.join();
        QCOMPARE(wrong, std::vector<int>(4, 0));
    }

    void entered_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::newRow("hyphens") << "03-1234-5678"
                                 << "0312345678";
        QTest::newRow("blanks") << "03 1234 5678"
                                << "0312345678";
        QTest::newRow("full width") << "０３－１２３４－５６７８"
                                    << "0312345678";
        QTest::newRow("full-width blank and long dash") << "０９０　１２３４ー５６７８"
                                                        << "09012345678";
        QTest::newRow("brackets") << "(03)1234-5678"
                                  << "0312345678";
        QTest::newRow("country code") << "+81 3-1234-5678"
                                      << "0312345678";
        QTest::newRow("country code, trunk 0 written") << "+81 (0)3-1234-5678"
                                                       << "0312345678";
        QTest::newRow("full-width plus") << "＋８１ ９０ １２３４ ５６７８"
                                         << "09012345678";
        QTest::newRow("abroad") << "+1 212-555-1234"
                                << "01012125551234";
        QTest::newRow("blanks around") << " 0120-123-456 "
                                       << "0120123456";
        QTest::newRow("already digits") << "0312345678"
                                        << "0312345678";
        QTest::newRow("extension") << "201"
                                   << "201";
        QTest::newRow("full-width extension") << "２０１"
                                              << "201";
        QTest::newRow("SIP user part") << "alice-01"
                                       << "alice-01";
        QTest::newRow("withheld ***") << "***"
                                      << "***";
        QTest::newRow("withheld P") << "P"
                                    << "P";
        QTest::newRow("sub-address") << "0312345678*1"
                                     << "0312345678*1";
        QTest::newRow("words") << "内線12"
                               << "内線12";
        QTest::newRow("plus alone") << "+81"
                                    << "+81";
        QTest::newRow("single blank") << " "
                                      << " ";
        QTest::newRow("empty") << ""
                               << "";
    }
    void entered()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QCOMPARE(fromCp932(EnteredTelNo(toCp932(typed))), stored);
    }

    // The import reads a number by the same rule as the dialogs, then as the look-up does.
    void importUsesTheEntryRule()
    {
        for (const char* typed : {"03-1234-5678", "(03)1234-5678", "+81 3-1234-5678"})
            QCOMPARE(ImportTelNo(typed, "06"), EnteredTelNo(typed));
        QCOMPARE(ImportTelNo(toCp932(QStringLiteral("０３－１２３４－５６７８")), "06"),
                 std::string("0312345678"));
        QCOMPARE(ImportTelNo("+1 212-555-1234", "06"), std::string("01012125551234"));
        QCOMPARE(ImportTelNo("201", "06"), std::string("06201"));
        QCOMPARE(ImportTelNo("alice-01", "06"), std::string());
    }
};

QTEST_APPLESS_MAIN(TestTelNoFormat)
#include "tst_telnoformat.moc"
