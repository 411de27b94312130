#include "protocol/segments.h"

#include <QtTest>

class TestSegments : public QObject {
    Q_OBJECT

private slots:
    void encode_data();
    void encode();
    void enterableKeysAreExactlyTheDisplaySet();
    void everyDisplayCharacterEncodesWithBit7Clear();
    void enterable_data();
    void enterable();
    void displayShiftRegister_data();
    void displayShiftRegister();
};

void TestSegments::encode_data()
{
    QTest::addColumn<int>("character");
    QTest::addColumn<int>("code");
    // Every table entry, written out independently of the table in the code.
    const char *chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const int codes[] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F, 0x77, 0x7C,
                         0x39, 0x5E, 0x79, 0x71, 0x3D, 0x74, 0x30, 0x1E, 0x00, 0x38, 0x37, 0x54,
                         0x5C, 0x73, 0x00, 0x50, 0x6D, 0x78, 0x3E, 0x1C, 0x00, 0x00, 0x6E, 0x5B};
    for (int i = 0; i < 36; ++i)
        QTest::addRow("'%c'", chars[i]) << int(chars[i]) << codes[i];
    QTest::newRow("minus lights g alone") << 0x2D << 0x40;
    QTest::newRow("underscore lights d alone") << 0x5F << 0x08;
    QTest::newRow("space is blank") << 0x20 << 0x00;
    QTest::newRow("lower-case a is not upper-cased here") << int('a') << 0x00;
    QTest::newRow("lower-case k") << int('k') << 0x00;
    QTest::newRow("lower-case z") << int('z') << 0x00;
    QTest::newRow("full stop") << 0x2E << 0x00;
    QTest::newRow("degree sign 0xB0") << 0xB0 << 0x00;
    QTest::newRow("0xFF") << 0xFF << 0x00;
    QTest::newRow("NUL") << 0x00 << 0x00;
    QTest::newRow("'@' just below A") << 0x40 << 0x00;
    QTest::newRow("'[' just above Z") << 0x5B << 0x00;
    QTest::newRow("'/' just below 0") << 0x2F << 0x00;
    QTest::newRow("':' just above 9") << 0x3A << 0x00;
    QTest::newRow("A-umlaut 0xC4") << 0xC4 << 0x00;
}

void TestSegments::encode()
{
    QFETCH(int, character);
    QFETCH(int, code);
    QCOMPARE(int(EncodeSegment(std::uint8_t(character))), code);
}

void TestSegments::enterableKeysAreExactlyTheDisplaySet()
{
    // Partition of all 256 codes, built from the character classes alone.
    int enterable = 0;
    for (int key = 0; key < 256; ++key) {
        const bool letter = (key >= 'A' && key <= 'Z') || (key >= 'a' && key <= 'z');
        const bool unpatterned = std::string("KQWXkqwx").find(char(key)) != std::string::npos;
        const bool expected = (letter && !unpatterned) || (key >= '0' && key <= '9') ||
                              key == ' ' || key == '-' || key == '_';
        QVERIFY2(IsEnterable(std::uint8_t(key)) == expected, qPrintable(QString::number(key, 16)));
        enterable += expected;
        if (expected && key != ' ')
            QVERIFY2(EncodeSegment(AsciiUpper(std::uint8_t(key))) != 0,
                     "an enterable key must show something");
    }
    QCOMPARE(enterable, 57);
}

void TestSegments::everyDisplayCharacterEncodesWithBit7Clear()
{
    for (int c = 0; c < 256; ++c)
        QVERIFY((EncodeSegment(std::uint8_t(c)) & 0x80) == 0);
    // Upper-case forms of the enterable keys are the 35 display characters.
    QSet<int> display;
    for (int key = 0; key < 256; ++key)
        if (IsEnterable(std::uint8_t(key)))
            display.insert(AsciiUpper(std::uint8_t(key)));
    QCOMPARE(display.size(), 35);
}

void TestSegments::enterable_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("enterable");
    QTest::newRow("A") << int('A') << true;
    QTest::newRow("a") << int('a') << true;
    QTest::newRow("z") << int('z') << true;
    QTest::newRow("7") << int('7') << true;
    QTest::newRow("space") << 0x20 << true;
    QTest::newRow("minus") << 0x2D << true;
    QTest::newRow("underscore") << 0x5F << true;
    for (char c : std::string("KkQqWwXx"))
        QTest::addRow("%c has no pattern", c) << int(c) << false;
    QTest::newRow("plus") << 0x2B << false;
    QTest::newRow("full stop") << 0x2E << false;
    QTest::newRow("backspace") << 0x08 << false;
    QTest::newRow("carriage return") << 0x0D << false;
    QTest::newRow("escape") << 0x1B << false;
    QTest::newRow("A-umlaut 0xC4") << 0xC4 << false;
    QTest::newRow("0xFF") << 0xFF << false;
    QTest::newRow("0xE1 is no letter whatever the locale") << 0xE1 << false;
}

void TestSegments::enterable()
{
    QFETCH(int, key);
    QFETCH(bool, enterable);
    QCOMPARE(IsEnterable(std::uint8_t(key)), enterable);
}

void TestSegments::displayShiftRegister_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("a enters upper-cased at the right")
        << QByteArray("1234") << QByteArray("a") << QByteArray("234A");
    QTest::newRow("a, minus, space")
        << QByteArray("1234") << QByteArray("a- ") << QByteArray("4A- ");
    QTest::newRow("k q w x change nothing")
        << QByteArray("1234") << QByteArray("kqwxKQWX") << QByteArray("1234");
    QTest::newRow("full stop, backspace, 0xE4 change nothing")
        << QByteArray("1234") << QByteArray(".\x08\xE4") << QByteArray("1234");
    QTest::newRow("underscore and digits")
        << QByteArray("1234") << QByteArray("_9") << QByteArray("34_9");
    QTest::newRow("7 into 7777 stays")
        << QByteArray("7777") << QByteArray("7") << QByteArray("7777");
    QTest::newRow("five keys keep four places")
        << QByteArray("1234") << QByteArray("hello") << QByteArray("ELLO");
}

void TestSegments::displayShiftRegister()
{
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, keys);
    QFETCH(QByteArray, text);
    std::string display = start.toStdString();
    for (char key : keys)
        display = DisplayAfterKey(display, std::uint8_t(key));
    QCOMPARE(QByteArray::fromStdString(display), text);
}

QTEST_APPLESS_MAIN(TestSegments)
#include "tst_segments.moc"
