/*
 * Tests the codec that turns password bytes into digits, and the reading of its key from the
 * settings. Encoding XORs a byte with a one-byte key and writes the result as four decimal digits;
 * decoding reads groups of four, keeps the low byte and XORs again with the same key. A group that
 * is no number raises ConversionError, or makes the Try variant return false. The slots share no
 * state.
 */
#include "IniFile.h"
#include "Passwd.h"

#include <QTemporaryDir>
#include <QTest>

#include <fstream>

using namespace telvane;

class TestPasswd : public QObject
{
    Q_OBJECT

private slots:
    void encodesFourDigitsPerByte()
    {
        QCOMPARE(EncodePasswd(""), std::string());
        // 'a' 0x61 ^ 0x5A = 0x3B = 59, 'Z' ^ 0x5A = 0, 0xFF ^ 0x5A = 0xA5 = 165
        QCOMPARE(EncodePasswd("a"), std::string("0059"));
        QCOMPARE(EncodePasswd(std::string("aZ\xFF", 3)), std::string("005900000165"));
        // Key 0 leaves the byte as it is, 97.
        QCOMPARE(EncodePasswd("a", 0), std::string("0097"));
    }

    void decodes_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("plain");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("one byte") << QByteArray("0059") << QByteArray("a");
        // Decoding takes whole groups of four only, so 00590 is read as 0059 and the last 0 is
        // dropped.
        QTest::newRow("one left over") << QByteArray("00590") << QByteArray("a");
        QTest::newRow("three left over") << QByteArray("0059000") << QByteArray("a");
        QTest::newRow("only left overs") << QByteArray("12a") << QByteArray();
        // 315 = 0x13B; 0x13B ^ 0x5A = 0x161, of which the low byte 0x61 counts
        QTest::newRow("above 255 masked") << QByteArray("0315") << QByteArray("a");
    }
    void decodes()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, plain);
        QCOMPARE(DecodePasswd(text.toStdString()), plain.toStdString());
    }

    void nonNumberGroupFails()
    {
        try {
            DecodePasswd("005912a40059");
            QFAIL("no conversion error");
        } catch (const ConversionError& e) {
            QCOMPARE(std::string(e.what()), std::string("'12a4' is not a valid integer value"));
        }
        std::string error;
        QVERIFY(!TryDecodePasswd("00 1", &error));
        QCOMPARE(error, std::string("'00 1' is not a valid integer value"));
        // The left-over part is never looked at.
        QVERIFY(TryDecodePasswd("0059xyz"));
    }

    void roundTripsEveryByte()
    {
        std::string all;
        for (int b = 0; b < 256; ++b)
            all.push_back(char(b));
        for (std::uint8_t key : {kDefaultPasswdKey, std::uint8_t(0), std::uint8_t(0xFF)}) {
            const std::string text = EncodePasswd(all, key);
            // 256 bytes at four digits each make 1024 characters.
            QCOMPARE(text.size(), std::size_t(1024));
            QCOMPARE(DecodePasswd(text, key), all);
        }
    }

    void keyFromSettings()
    {
        QTemporaryDir dir;
        const std::string path = dir.filePath("k.ini").toStdString();
        IniFile ini(path);
        // The file does not exist yet, so the default key applies.
        QCOMPARE(PasswdKeyFromIni(ini), kDefaultPasswdKey);
        std::ofstream(path) << "[Database]\nPasswdKey=$1A3\n";
        // The same IniFile object sees the file written since. $1A3 is hexadecimal for 419, and
        // its low byte 0xA3 becomes the key.
        QCOMPARE(PasswdKeyFromIni(ini), std::uint8_t(0xA3));
    }
};

QTEST_GUILESS_MAIN(TestPasswd)
#include "tst_passwd.moc"
