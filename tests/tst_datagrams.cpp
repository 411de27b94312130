#include "protocol/datagrams.h"

#include <QtTest>

#include <clocale>
#include <stdexcept>

using Bytes = QList<int>;

class TestDatagrams : public QObject {
    Q_OBJECT

private slots:
    void buildRequest_data();
    void buildRequest();
    void buildRequestReadsOnlyFourCharacters();
    void buildRequestRefusesShortText_data();
    void buildRequestRefusesShortText();
    void workedReply();
    void nineBytesDecodeLikeTenAndByte9IsNeverRead();
    void shortRepliesGiveNoReadings_data();
    void shortRepliesGiveNoReadings();
    void extremeWords_data();
    void extremeWords();
    void temperature_data();
    void temperature();
    void percent_data();
    void percent();
    void photoColor_data();
    void photoColor();
    void texts_data();
    void texts();
    void textsKeepThePointUnderACommaLocale();
};

static ReplyBuffer buffer(const Bytes &bytes)
{
    ReplyBuffer b{};
    b.fill(0xEE);
    for (int i = 0; i < bytes.size() && i < ReplyBufferSize; ++i)
        b[std::size_t(i)] = std::uint8_t(bytes[i]);
    return b;
}

void TestDatagrams::buildRequest_data()
{
    QTest::addColumn<int>("max");
    QTest::addColumn<int>("position");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("as the window starts")
        << 10 << 10 << QByteArray("1234") << QByteArray::fromHex("00065B4F66");
    QTest::newRow("position 3, P _ space 7") << 10 << 3 << QByteArray("P_ 7")
                                             << QByteArray::fromHex("077308"
                                                                    "0007");
    QTest::newRow("top of the bar is level 10")
        << 10 << 0 << QByteArray("8888") << QByteArray::fromHex("0A7F7F7F7F");
    QTest::newRow("difference taken mod 256")
        << 0 << 1 << QByteArray("----") << QByteArray::fromHex("FF40404040");
    QTest::newRow("underscores") << 10 << 10 << QByteArray("____")
                                 << QByteArray::fromHex("0008080808");
    QTest::newRow("spaces are blank")
        << 10 << 10 << QByteArray("    ") << QByteArray::fromHex("0000000000");
    QTest::newRow("S as 5, Z as 2")
        << 10 << 5 << QByteArray("SZ52") << QByteArray::fromHex("056D5B6D5B");
}

void TestDatagrams::buildRequest()
{
    QFETCH(int, max);
    QFETCH(int, position);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, wire);
    const auto bytes =
        BuildRequest(max, position, std::string_view(text.data(), text.size())).bytes();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(bytes.data()), RequestLength), wire);
}

void TestDatagrams::buildRequestReadsOnlyFourCharacters()
{
    const auto bytes = BuildRequest(10, 10, "1234XYZ").bytes();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(bytes.data()), 5),
             QByteArray::fromHex("00065B4F66"));
}

void TestDatagrams::buildRequestRefusesShortText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("missing");
    QTest::newRow("empty") << QByteArray() << "character 1 of 4";
    QTest::newRow("three") << QByteArray("123") << "character 4 of 4";
}

void TestDatagrams::buildRequestRefusesShortText()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, missing);
    try {
        BuildRequest(10, 10, std::string_view(text.data(), text.size()));
        QFAIL("no request may be built from a short text");
    } catch (const std::out_of_range &error) {
        QVERIFY2(QString(error.what()).contains(missing), error.what());
    }
}

void TestDatagrams::workedReply()
{
    const auto readings =
        DecodeReply(buffer({0x40, 0x7F, 0x00, 0x80, 0xC0, 0xFF, 0x34, 0x12, 0x05, 0x00}), 10);
    QVERIFY(readings);
    QCOMPARE(readings->temp, 47);
    QCOMPARE(readings->photo, 50u);
    QCOMPARE(readings->trim1, 100u);
    QCOMPARE(readings->trim2, 7u);
    QCOMPARE(int(readings->keys), 0x05);
    QCOMPARE(TemperatureText(readings->temp), std::string("23.5\xC2\xB0"
                                                          "C"));
    QCOMPARE(PhotoColor(std::uint8_t(readings->photo)), 0x0032AFAFu);
}

void TestDatagrams::nineBytesDecodeLikeTenAndByte9IsNeverRead()
{
    const Bytes nine{0x40, 0x7F, 0x00, 0x80, 0xC0, 0xFF, 0x34, 0x12, 0x05};
    ReplyBuffer a = buffer(nine), b = buffer(nine);
    a[9] = 0x00;
    b[9] = 0xFF;
    QCOMPARE(*DecodeReply(a, 9), *DecodeReply(b, 9));
    QCOMPARE(*DecodeReply(a, 10), *DecodeReply(b, 10));
    QCOMPARE(*DecodeReply(a, 9), *DecodeReply(a, 10));
}

void TestDatagrams::shortRepliesGiveNoReadings_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("failed exchange") << -1;
    QTest::newRow("very negative") << -1000;
    QTest::newRow("empty datagram") << 0;
    QTest::newRow("eight bytes") << 8;
}

void TestDatagrams::shortRepliesGiveNoReadings()
{
    QFETCH(int, count);
    QVERIFY(!DecodeReply(buffer({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), count));
}

void TestDatagrams::extremeWords_data()
{
    QTest::addColumn<int>("fill");
    QTest::addColumn<int>("temp");
    QTest::addColumn<unsigned>("percent");
    QTest::newRow("all 0xFFFF") << 0xFF << 561 << 100u;
    QTest::newRow("all 0x0000") << 0x00 << -462 << 0u;
}

void TestDatagrams::extremeWords()
{
    QFETCH(int, fill);
    QFETCH(int, temp);
    QFETCH(unsigned, percent);
    const auto r = DecodeReply(buffer(Bytes(9, fill)), 9);
    QVERIFY(r);
    QCOMPARE(r->temp, temp);
    QCOMPARE(r->photo, percent);
    QCOMPARE(r->trim1, percent);
    QCOMPARE(r->trim2, percent);
}

void TestDatagrams::temperature_data()
{
    QTest::addColumn<int>("word");
    QTest::addColumn<int>("halfDegrees");
    QTest::addColumn<QString>("text");
    QTest::newRow("0x0000 bottom of range") << 0x0000 << -462 << "-231.0°C";
    QTest::newRow("0x003F low 6 bits ignored") << 0x003F << -462 << "-231.0°C";
    QTest::newRow("0x7340 just below zero") << 0x7340 << -1 << "-0.5°C";
    QTest::newRow("0x7380 zero") << 0x7380 << 0 << "0.0°C";
    QTest::newRow("0x73BF still zero") << 0x73BF << 0 << "0.0°C";
    QTest::newRow("0x73C0 half a degree") << 0x73C0 << 1 << "0.5°C";
    QTest::newRow("0x7F40 worked reply") << 0x7F40 << 47 << "23.5°C";
    QTest::newRow("0xFFC0 top") << 0xFFC0 << 561 << "280.5°C";
    QTest::newRow("0xFFFF top") << 0xFFFF << 561 << "280.5°C";
}

void TestDatagrams::temperature()
{
    QFETCH(int, word);
    QFETCH(int, halfDegrees);
    QFETCH(QString, text);
    QCOMPARE(TemperatureHalfDegrees(std::uint16_t(word)), halfDegrees);
    QCOMPARE(QString::fromStdString(TemperatureText(halfDegrees)), text);
}

void TestDatagrams::percent_data()
{
    QTest::addColumn<int>("word");
    QTest::addColumn<unsigned>("percent");
    QTest::newRow("0") << 0 << 0u;
    QTest::newRow("654 last raw value under 1 %") << 654 << 0u;
    QTest::newRow("655 first at 1 %") << 655 << 1u;
    QTest::newRow("0x4000 quarter") << 0x4000 << 25u;
    QTest::newRow("0x7FDF") << 0x7FDF << 49u;
    QTest::newRow("0x7FE0") << 0x7FE0 << 50u;
    QTest::newRow("0x8000") << 0x8000 << 50u;
    QTest::newRow("0xC000") << 0xC000 << 75u;
    QTest::newRow("0xFFBF last under full scale") << 0xFFBF << 99u;
    QTest::newRow("0xFFC0 full scale") << 0xFFC0 << 100u;
    QTest::newRow("0xFFFF never above 100") << 0xFFFF << 100u;
}

void TestDatagrams::percent()
{
    QFETCH(int, word);
    QFETCH(unsigned, percent);
    QCOMPARE(RawToPercent(std::uint16_t(word)), percent);
}

void TestDatagrams::photoColor_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<uint>("colour");
    QTest::newRow("0") << 0 << 0x00006464u;
    QTest::newRow("1") << 1 << 0x00016565u;
    QTest::newRow("3") << 3 << 0x00036868u;
    QTest::newRow("50") << 50 << 0x0032AFAFu;
    QTest::newRow("100") << 100 << 0x0064FAFAu;
}

void TestDatagrams::photoColor()
{
    QFETCH(int, percent);
    QFETCH(uint, colour);
    QCOMPARE(PhotoColor(std::uint8_t(percent)), colour);
}

void TestDatagrams::texts_data()
{
    QTest::addColumn<int>("halfDegrees");
    QTest::addColumn<QString>("temperature");
    QTest::addColumn<unsigned>("percent");
    QTest::addColumn<QString>("percentText");
    QTest::newRow("positive") << 47 << "23.5°C" << 7u << "7%";
    QTest::newRow("zero") << 0 << "0.0°C" << 0u << "0%";
    QTest::newRow("minus half") << -1 << "-0.5°C" << 100u << "100%";
    QTest::newRow("extremes") << -462 << "-231.0°C" << 50u << "50%";
}

void TestDatagrams::texts()
{
    QFETCH(int, halfDegrees);
    QFETCH(QString, temperature);
    QFETCH(unsigned, percent);
    QFETCH(QString, percentText);
    QCOMPARE(QString::fromStdString(TemperatureText(halfDegrees)), temperature);
    QCOMPARE(QString::fromStdString(PercentText(percent)), percentText);
}

void TestDatagrams::textsKeepThePointUnderACommaLocale()
{
    const char *commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"};
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    const char *used = nullptr;
    for (const char *name : commaLocales)
        if (std::setlocale(LC_ALL, name) && *std::localeconv()->decimal_point == ',') {
            used = name;
            break;
        }
    if (!used) {
        std::setlocale(LC_ALL, previous.c_str());
        QSKIP("no locale with a decimal comma is installed");
    }
    const std::string temperature = TemperatureText(-1);
    const std::string percent = PercentText(100);
    std::setlocale(LC_ALL, previous.c_str());
    QCOMPARE(temperature, std::string("-0.5\xC2\xB0"
                                      "C"));
    QCOMPARE(percent, std::string("100%"));
}

QTEST_APPLESS_MAIN(TestDatagrams)
#include "tst_datagrams.moc"
