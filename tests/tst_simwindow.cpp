// The virtual kit's window face: the digits and the bargraph as drawn, and the
// window answering a peer with the inputs set in its controls.
// Addresses 127.0.10.40 to 127.0.10.49; the replay 127.0.31.60 and 127.0.31.61.

#include "loopbackpeer.h"
#include "protocol/datagrams.h"
#include "sim/bargraphleds.h"
#include "sim/kitserver.h"
#include "sim/kitwindow.h"
#include "sim/replaylog.h"
#include "sim/sevensegmentdigit.h"
#include "sim/virtualkit.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QtTest>

#include <arpa/inet.h>
#include <memory>
#include <sstream>

namespace {

// Checks the virtual kit's widgets by pixel and its window by traffic. The digit and bargraph
// tests render a lone widget to an image and compare sampled pixels with the colours the widget
// class names. The other tests build a Fixture, which opens a server on a loopback address, puts
// the window on the same kit and adds a peer. They set controls found by object name, poll from
// the peer and compare the reply with the controls or the kit's inputs. Polling keeps the event
// loop running, so the window can work while a test waits.
bool near(QColor a, QColor b)
{
    // The three channel differences are added up, so a colour off by 7 in each channel (21) passes
    // and one off by 8 in each (24) does not. Alpha is not compared.
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
               std::abs(a.blue() - b.blue()) <
           24;
}

// A kit window listening on `address`:2345 with a peer panel beside it.
struct Fixture {
    // The order of the members matters: the server is built from the kit, and destruction runs
    // backwards, so the window goes before the server and the kit it was given.
    VirtualKit kit;
    KitServer server{kit};
    std::unique_ptr<KitWindow> window;
    LoopbackPeer panel;
    std::string error;

    // A constructor cannot fail a Qt test by itself. When the address cannot be opened the window
    // stays null, and each test checks it first and prints `error`.
    Fixture(const char *address, const char *panelAddress, const Faults &faults = {})
        : kit(KitInputs{}, faults), panel(panelAddress, 0)
    {
        // inet_addr gives network byte order; ntohl turns it into the host order passed to open.
        if (server.open(ntohl(inet_addr(address)), 2345, error)) {
            window = std::make_unique<KitWindow>(kit, server, false);
            window->show();
        }
    }
    sockaddr_in device() const { return server.localAddress(); }

    // findChild gives null unless a descendant has both this type and this object name. Callers
    // use the result at once, so the names here must match those the window sets.
    template <typename T> T *child(const QString &name) const
    {
        return window->findChild<T *>(name);
    }

    // Sends a request and waits (bounded, the window's events running) for
    // the reply.
    std::optional<LoopbackPeer::Datagram> poll(const std::vector<std::uint8_t> &request,
                                               int waitMs = 3000)
    {
        // No value means either that the send failed or that no reply came in time.
        if (!panel.sendTo(device(), request))
            return std::nullopt;
        std::optional<LoopbackPeer::Datagram> reply;
        QDeadlineTimer deadline(waitMs);
        // The peer is asked before the deadline is checked, so a reply that came in during the
        // last 5 ms wait still counts.
        while (!(reply = panel.receive(0)) && !deadline.hasExpired())
            QTest::qWait(5);
        return reply;
    }
};

std::optional<PanelReadings> readingsOf(const std::optional<LoopbackPeer::Datagram> &reply)
{
    // The size is checked before the copy, because the buffer is fixed and a longer datagram would
    // run past its end. A missing reply passes through as no value.
    if (!reply || reply->bytes.size() > ReplyBufferSize)
        return std::nullopt;
    ReplyBuffer buffer{};
    std::copy(reply->bytes.begin(), reply->bytes.end(), buffer.begin());
    return DecodeReply(buffer, int(reply->bytes.size()));
}

} // namespace

// Qt Test runs the private slots in this order. A slot ending in _data is no test of its own: it
// fills the rows for the slot of the same name, which runs once per row and reads them with
// QFETCH.
class TestSimWindow : public QObject {
    Q_OBJECT

private slots:
    void digitLightsExactlyTheSegmentsOfItsCode_data();
    void digitLightsExactlyTheSegmentsOfItsCode();
    void bargraphLightsTheLevelFromTheLeft_data();
    void bargraphLightsTheLevelFromTheLeft();
    void requestShowsOnDigitsBargraphAndStatus();
    void repliesCarryTheInputsSetInTheControls();
    void typedTemperatureSnapsToHalfDegrees();
    void ignoredDatagramsAreCountedInTheStatus();
    void lateReplyLeavesNoEarlierThanTheDelay();
    void animateMovesTheInputsUntilSwitchedOff();
    void controlsFollowAReplay();
};

void TestSimWindow::digitLightsExactlyTheSegmentsOfItsCode_data()
{
    QTest::addColumn<int>("code");
    const char *names[] = {"a, top",        "b, upper right", "c, lower right", "d, bottom",
                           "e, lower left", "f, upper left",  "g, middle"};
    // The names stand in bit order, a at bit 0 to g at bit 6, so the row for g has the code 0x40.
    for (int s = 0; s < 7; ++s)
        QTest::addRow("segment %s alone", names[s]) << (1 << s);
    QTest::newRow("blank") << 0x00;
    QTest::newRow("eight, all seven") << 0x7F;
    QTest::newRow("a, d and g: no character has it") << 0x49;
    // The check looks at bits 0 to 6 only, so this row expects all seven bars dark, as for blank.
    QTest::newRow("bit 7 lights nothing") << 0x80;
}

void TestSimWindow::digitLightsExactlyTheSegmentsOfItsCode()
{
    QFETCH(int, code);
    SevenSegmentDigit digit;
    digit.resize(64, 100);
    digit.setCode(std::uint8_t(code));
    // grab paints the widget into a pixmap without it having been shown.
    const QImage image = digit.grab().toImage();
    const QRectF box = digit.digitBox();
    // Where each bar of a seven-segment digit sits, as a share of its box:
    // a top, b upper right, c lower right, d bottom, e lower left, f upper
    // left, g middle.
    const QPointF places[7] = {{0.5, 0.05},  {0.91, 0.27}, {0.91, 0.73}, {0.5, 0.95},
                               {0.09, 0.73}, {0.09, 0.27}, {0.5, 0.5}};
    for (int s = 0; s < 7; ++s) {
        // A share becomes a pixel by scaling with the box and adding its corner. In a box 40 wide
        // starting at x = 10, b lies at 10 + 0.91 * 40 = 46.4, cut to 46.
        const QPoint at(int(box.left() + places[s].x() * box.width()),
                        int(box.top() + places[s].y() * box.height()));
        const QColor pixel = image.pixelColor(at);
        // 0x49 has bits 0, 3 and 6 set, so bars a, d and g must be lit and the other four dark.
        const bool lit = (code >> s) & 1;
        QVERIFY2(near(pixel, lit ? SevenSegmentDigit::litColor() : SevenSegmentDigit::darkColor()),
                 qPrintable(QStringLiteral("segment %1 is %2").arg(s).arg(pixel.name())));
    }
}

void TestSimWindow::bargraphLightsTheLevelFromTheLeft_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("lit");
    QTest::newRow("0: none") << 0 << 0;
    QTest::newRow("1: the first") << 1 << 1;
    QTest::newRow("7") << 7 << 7;
    QTest::newRow("10: all") << 10 << 10;
    QTest::newRow("11: all ten, no more") << 11 << 10;
    QTest::newRow("255: all ten") << 255 << 10;
}

void TestSimWindow::bargraphLightsTheLevelFromTheLeft()
{
    QFETCH(int, level);
    QFETCH(int, lit);
    BargraphLeds bargraph;
    bargraph.resize(300, 30);
    bargraph.setLevel(level);
    const QImage image = bargraph.grab().toImage();
    for (int i = 0; i < BargraphLeds::LedCount; ++i) {
        // The centre of each LED is sampled. The expected colour depends on the LED's index as
        // well as on its state: at level 7, LEDs 0 to 6 must show their lit colour and the rest
        // their dark one.
        const QColor pixel = image.pixelColor(bargraph.ledRect(i).center().toPoint());
        QVERIFY2(near(pixel, BargraphLeds::ledColor(i, i < lit)),
                 qPrintable(QStringLiteral("LED %1 is %2").arg(i).arg(pixel.name())));
    }
}

void TestSimWindow::requestShowsOnDigitsBargraphAndStatus()
{
    Fixture f("127.0.10.40", "127.0.10.41");
    QVERIFY2(f.window, f.error.c_str());
    // The first byte is the level, 0x0C = 12, and the other four are the digit codes from left to
    // right, digit0 to digit3.
    const auto reply = f.poll({0x0C, 0x6D, 0x01, 0x49, 0x7F});
    QVERIFY(reply);
    // Four 16-bit words and one byte of keys make 9.
    QCOMPARE(reply->bytes.size(), std::size_t(9));
    const int codes[] = {0x6D, 0x01, 0x49, 0x7F};
    for (int i = 0; i < 4; ++i)
        QCOMPARE(int(f.child<SevenSegmentDigit>(QStringLiteral("digit%1").arg(i))->code()),
                 codes[i]);
    // Level 12 is more than the bargraph has, so ten are lit while the status still reports 12.
    QCOMPARE(f.child<BargraphLeds>("bargraph")->litCount(), 10);
    const QString status = f.child<QLabel>("status")->text();
    QVERIFY2(status.contains("1 request, 0 ignored") && status.contains("0C 6D 01 49 7F") &&
                 status.contains("from 127.0.10.41:") && status.contains("level 12") &&
                 status.contains("all ten lit"),
             qPrintable(status));
    QVERIFY(f.child<QLabel>("listening")->text().contains("127.0.10.40:2345"));
    QCOMPARE(f.window->windowTitle(), QStringLiteral("MARLO virtual kit"));
}

void TestSimWindow::repliesCarryTheInputsSetInTheControls()
{
    Fixture f("127.0.10.42", "127.0.10.43");
    QVERIFY2(f.window, f.error.c_str());
    f.child<QDoubleSpinBox>("temperature")->setValue(23.5);
    f.child<QSpinBox>("light")->setValue(50);
    f.child<QSpinBox>("trim1")->setValue(100);
    f.child<QSpinBox>("trim2")->setValue(7);
    QTest::mouseClick(f.child<QPushButton>("key0"), Qt::LeftButton);
    QTest::mouseClick(f.child<QPushButton>("key2"), Qt::LeftButton);
    const auto readings = readingsOf(f.poll({0, 6, 0x5B, 0x4F, 0x66}));
    QVERIFY(readings);
    // Temperature travels in half degrees, so 23.5 reads 47. Key n is bit n: key0 and key2 give
    // 0x01 + 0x04 = 0x05.
    QCOMPARE(*readings, (PanelReadings{47, 50, 100, 7, 0x05}));

    // A click lets a key go again; the slider moves the temperature too.
    QTest::mouseClick(f.child<QPushButton>("key0"), Qt::LeftButton);
    // The slider counts half degrees like the reply, so -462 is -231.0 in the spin box. With key0
    // let go, only key2's 0x04 is left.
    f.child<QSlider>("temperatureSlider")->setValue(-462);
    const auto next = readingsOf(f.poll({0, 6, 0x5B, 0x4F, 0x66}));
    QVERIFY(next);
    QCOMPARE(int(next->keys), 0x04);
    QCOMPARE(next->temp, -462);
    QCOMPARE(f.child<QDoubleSpinBox>("temperature")->value(), -231.0);
}

void TestSimWindow::typedTemperatureSnapsToHalfDegrees()
{
    Fixture f("127.0.10.44", "127.0.10.45");
    QVERIFY2(f.window, f.error.c_str());
    auto *temp = f.child<QDoubleSpinBox>("temperature");
    // Selecting first makes the typed text replace the old value instead of joining it.
    temp->selectAll();
    QTest::keyClicks(temp, "23.3");
    // Return commits the text. 23.3 is 0.2 from 23.5 and 0.3 from 23.0, so it goes up, and the kit
    // holds 47 half degrees.
    QTest::keyClick(temp, Qt::Key_Return);
    QCOMPARE(temp->value(), 23.5);
    QCOMPARE(f.kit.inputs().tempHalfDegrees, 47);
}

void TestSimWindow::ignoredDatagramsAreCountedInTheStatus()
{
    Fixture f("127.0.10.46", "127.0.10.47");
    QVERIFY2(f.window, f.error.c_str());
    // Silence is the expected result, so the whole wait is spent; 300 ms keeps it short. Both
    // datagrams differ from the five bytes of a request, and the status must name the size of the
    // later one.
    QVERIFY(!f.poll({1, 2, 3}, 300));
    QVERIFY(!f.poll({1, 2, 3, 4, 5, 6}, 300));
    const QString status = f.child<QLabel>("status")->text();
    QVERIFY2(status.contains("0 requests, 2 ignored") && status.contains("6-byte"),
             qPrintable(status));
}

void TestSimWindow::lateReplyLeavesNoEarlierThanTheDelay()
{
    Faults faults;
    faults.delayMs = 300;
    Fixture f("127.0.10.48", "127.0.10.49", faults);
    QVERIFY2(f.window, f.error.c_str());
    QElapsedTimer clock;
    // The clock starts before the request is sent, so the time measured covers the whole delay.
    // The limit of 295 leaves 5 ms for timer rounding.
    clock.start();
    const auto reply = f.poll({0, 6, 0x5B, 0x4F, 0x66});
    QVERIFY(reply);
    QVERIFY2(clock.elapsed() >= 295, QByteArray::number(clock.elapsed()));
}

void TestSimWindow::animateMovesTheInputsUntilSwitchedOff()
{
    Fixture f("127.0.10.40", "127.0.10.41");
    QVERIFY2(f.window, f.error.c_str());
    // A copy, so that it keeps the values from before the animation.
    const KitInputs start = f.kit.inputs();
    auto *animate = f.child<QCheckBox>("animate");
    animate->setChecked(true);
    QTRY_VERIFY_WITH_TIMEOUT(f.kit.inputs().light != start.light, 5000);
    // The controls show what the kit sends.
    QCOMPARE(unsigned(f.child<QSpinBox>("light")->value()), f.kit.inputs().light);
    animate->setChecked(false);
    // No events run between switching off and this copy, so any later difference means that the
    // animation went on. The 300 ms wait gives it the time to show.
    const KitInputs stopped = f.kit.inputs();
    QTest::qWait(300);
    QCOMPARE(f.kit.inputs(), stopped);
}

// The window replaying a short recording, as marlo-sim --replay FILE does
// with a window: the input controls show each record in turn (an outage
// leaves them and silences the kit), the replies carry the recording's raw
// words, and the line below the inputs says where the replay is.
void TestSimWindow::controlsFollowAReplay()
{
    // Three records, one second apart, the middle one an outage with empty fields. The decoded
    // columns hold 0 while the raw ones do not, so a replay that took its words from the decoded
    // columns would fail below.
    std::istringstream csv(
        "time,elapsed_s,host,status,length,temp_raw,light_raw,trim1_raw,trim2_raw,temp_c,light,"
        "trim1,trim2,keys,rtt_ms\n"
        "2026-12-15T10:00:00.000Z,0.000,h,reply,9,23457,1,65535,40000,0,0,0,0,5,0.1\n"
        "2026-12-15T10:00:01.000Z,1.000,h,no reply,,,,,,,,,,,\n"
        "2026-12-15T10:00:02.000Z,2.000,h,reply,9,31000,12345,0,654,0,0,0,0,128,0.1\n");
    const ReadReplayResult recording = ReadReplayLog(csv, "short.csv");
    QVERIFY2(recording.ok(), recording.error.c_str());
    Fixture f("127.0.31.60", "127.0.31.61");
    QVERIFY2(f.window, f.error.c_str());
    auto *position = f.child<QLabel>("replayPosition");
    auto *animate = f.child<QCheckBox>("animate");
    QVERIFY(position->isHidden());
    f.window->followReplay(recording.log, 1.0, false);
    QVERIFY(!position->isHidden());
    QVERIFY(!animate->isEnabled()); // the recording drives the inputs

    // The controls show what a reply of the record in force reads, and the
    // reply carries the recorded words themselves.
    const auto controlsShow = [&](const PanelReadings &r) {
        // Dividing by 2.0 rather than 2 keeps the half of an odd reading: 47 is 23.5, not 23.
        return f.child<QDoubleSpinBox>("temperature")->value() == r.temp / 2.0 &&
               unsigned(f.child<QSpinBox>("light")->value()) == r.photo &&
               unsigned(f.child<QSpinBox>("trim1")->value()) == r.trim1 &&
               unsigned(f.child<QSpinBox>("trim2")->value()) == r.trim2 &&
               f.child<QPushButton>("key0")->isChecked() == bool(r.keys & 0x01) &&
               f.child<QPushButton>("key2")->isChecked() == bool(r.keys & 0x04) &&
               f.child<QPushButton>("key7")->isChecked() == bool(r.keys & 0x80);
    };
    // Polls once and checks the same nine bytes twice: as raw words against the recording, and
    // decoded against the controls. The size is checked before the copy. The result is a bool
    // because QVERIFY's plain return does not fit a lambda that gives a value.
    const auto recorded = [&](std::uint16_t temp, std::uint16_t photo, std::uint16_t trim1,
                              std::uint16_t trim2, std::uint8_t keys) {
        const auto reply = f.poll({0, 6, 0x5B, 0x4F, 0x66});
        if (!reply || reply->bytes.size() != 9)
            return false;
        ReplyBuffer buffer{};
        std::copy(reply->bytes.begin(), reply->bytes.end(), buffer.begin());
        const PanelReply w = ReadReplyWords(buffer);
        return w.temp == temp && w.photo == photo && w.trim1 == trim1 && w.trim2 == trim2 &&
               w.keys == keys && controlsShow(*DecodeReply(buffer, 9));
    };
    QVERIFY2(position->text().startsWith("replay 0.0 s of 2.0 s, record 1 of 3: "),
             qPrintable(position->text()));
    // This poll has to be answered within the first second, before the outage comes into force.
    // Keys 5 means key0 and key2 down, key7 up.
    QVERIFY(recorded(23457, 1, 65535, 40000, 5));

    QTRY_VERIFY_WITH_TIMEOUT(position->text().contains("record 2 of 3: silent"), 3000);
    QVERIFY(f.kit.silent());
    // key2 was down in record 1, so a control cleared by the outage would show here.
    QVERIFY(f.child<QPushButton>("key2")->isChecked()); // the outage leaves the controls

    QTRY_VERIFY_WITH_TIMEOUT(position->text().contains("record 3 of 3: "), 3000);
    QVERIFY(!f.kit.silent());
    // Keys 128 is bit 7, so key7 is now down and key0 and key2 are up again.
    QVERIFY(recorded(31000, 12345, 0, 654, 128));
    QTRY_VERIFY_WITH_TIMEOUT(position->text().endsWith("(ended, holding the last record)"), 3000);
}

// The moc output is included below because the Q_OBJECT class is defined in this .cpp and not in a
// header.
QTEST_MAIN(TestSimWindow)
#include "tst_simwindow.moc"
