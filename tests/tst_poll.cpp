// The poll cycle against a device stand-in on loopback, display entry and the
// quick poll after a change. Waits are bounded loosely: these check
// behaviour, not speed.

#include "fakedevice.h"
#include "panelharness.h"
#include "widgettest.h"

#include "link/link.h"

#include <QtTest>

#include <arpa/inet.h>

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Q_DECLARE_METATYPE(Bytes)

namespace {

std::string requestHex(const FakeDevice &device, std::size_t index)
{
    const auto requests = device.requests();
    return index < requests.size() ? hex(requests[index].bytes) : std::string("(none)");
}

qint64 msBetween(FakeDevice::Clock::time_point a, FakeDevice::Clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Lets the panel run until the device has seen `count` requests.
bool waitForRequests(const FakeDevice &device, std::size_t count, int timeoutMs = 3000)
{
    return QTest::qWaitFor([&] { return device.requestCount() >= count; }, timeoutMs);
}

// Waits until the tick that sent request `count` has finished.
bool waitForTick(const FakeDevice &device, std::size_t count)
{
    if (!waitForRequests(device, count))
        return false;
    // The request left during the tick; the tick ends within the 200 ms wait.
    QTest::qWait(260);
    return true;
}

// Types text as a keyboard would, characters outside ASCII included.
void type(QWidget *widget, const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClick(widget, char(c.unicode()));
            continue;
        }
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}

} // namespace

class TestPoll : public QObject {
    Q_OBJECT

private slots:
    void firstRequestAndTheWorkedReply();
    void replyLengths_data();
    void replyLengths();
    void replyFromAnotherAddressIsRefused();
    void hostAndPortPollsThatPort();
    void lateReplyShowsOnePollLater();
    void keyBits_data();
    void keyBits();
    void displayEntry_data();
    void displayEntry();
    void clickAndDoubleClickPutTheCaretAtTheEnd();
    void quickPollCarriesATypedCharacter();
    void quickPollCarriesABargraphMove();
    void connectLeavesNoControlFocused();
    void rightAndLeftMoveTheBargraphLikeDownAndUp();
    void changeWhileDisconnectedMakesTheFirstPollQuick();
    void disconnectStopsRequestsAndKeepsReadings();
    void screenReaderFollowsThePollCycle();
};

void TestPoll::firstRequestAndTheWorkedReply()
{
    FakeDevice device("127.0.3.1");
    QVERIFY(device.isOpen());
    device.setReply(WorkedReply);
    PanelHarness panel;
    TFmainform *f = panel.form();
    panel.connectTo(QStringLiteral("127.0.3.1"));
    QVERIFY(waitForTick(device, 1));
    QCOMPARE(requestHex(device, 0), std::string("00 06 5B 4F 66"));
    QCOMPARE(f->Ltemp->Caption(), QStringLiteral("23.5°C"));
    QCOMPARE(f->Photo->BrushColor(), TColor(0x0032AFAF));
    QCOMPARE(f->ProgressBar1->Position(), 100);
    QCOMPARE(f->Ltrim1->Caption(), QStringLiteral("100%"));
    QCOMPARE(f->ProgressBar2->Position(), 7);
    QCOMPARE(f->Ltrim2->Caption(), QStringLiteral("7%"));
    const QList<bool> down{true, false, true, false, false, false, false, false};
    for (int k = 0; k < 8; ++k)
        QCOMPARE(f->MARLOkeypad->Buttons(k)->Down(), down[k]);
    QCOMPARE(f->LEDrx->BrushColor(), clLime);
    QCOMPARE(f->LEDtx->BrushColor(), clRed);
    QCOMPARE(f->Trefresh->Interval(), PollIntervalMs);
    // Shown on the window too, not only held by the controls.
    QCOMPARE(QColor(pixelAt(f, QPoint(8 + 156, 48 + 164))), QColor(0xAF, 0xAF, 0x32));
}

void TestPoll::replyLengths_data()
{
    QTest::addColumn<Bytes>("reply");
    QTest::addColumn<bool>("accepted");
    // The first reply shown is the worked one; the row's reply comes next.
    QTest::newRow("nine bytes accepted") << Bytes{0x80, 0x73, 0, 0, 0, 0, 0, 0, 0xFF} << true;
    QTest::newRow("ten bytes, the tenth ignored")
        << Bytes{0x80, 0x73, 0, 0, 0, 0, 0, 0, 0xFF, 0x77} << true;
    QTest::newRow("eight bytes refused") << Bytes{0x80, 0x73, 0, 0, 0, 0, 0, 0} << false;
    QTest::newRow("empty datagram refused") << Bytes{} << false;
    QTest::newRow("eleven bytes refused") << Bytes(11, 0) << false;
}

void TestPoll::replyLengths()
{
    QFETCH(Bytes, reply);
    QFETCH(bool, accepted);
    const std::string address = "127.0.3." + std::to_string(10 + QTest::currentDataTag()[0] % 40);
    FakeDevice device(address);
    QVERIFY(device.isOpen());
    device.setReply(WorkedReply);
    PanelHarness panel;
    TFmainform *f = panel.form();
    panel.connectTo(QString::fromStdString(address));
    QVERIFY(waitForTick(device, 1));
    QCOMPARE(f->LEDrx->BrushColor(), clLime);

    // An empty datagram cannot be "no reply" for the stand-in: send it by hand.
    if (reply.empty()) {
        device.setReply({});
        const std::size_t seen = device.requestCount();
        QVERIFY(waitForRequests(device, seen + 1, 3000));
        LoopbackPeer sender(address, 0);
        sender.sendTo(device.requests().back().from, {});
        QVERIFY(waitForTick(device, seen + 2));
    } else {
        device.setReply(reply);
        QVERIFY(waitForTick(device, device.requestCount() + 1));
        QVERIFY(waitForTick(device, device.requestCount() + 1));
    }
    if (accepted) {
        QCOMPARE(f->LEDrx->BrushColor(), clLime);
        QCOMPARE(f->Ltemp->Caption(), QStringLiteral("0.0°C"));
        QCOMPARE(f->Ltrim1->Caption(), QStringLiteral("0%"));
        QCOMPARE(f->Photo->BrushColor(), TColor(0x00006464));
        for (int k = 0; k < 8; ++k)
            QVERIFY(f->MARLOkeypad->Buttons(k)->Down());
    } else {
        QCOMPARE(f->LEDrx->BrushColor(), clGreen);
        QCOMPARE(f->LEDtx->BrushColor(), clRed);
        QCOMPARE(f->Ltemp->Caption(), QStringLiteral("23.5°C"));
        QCOMPARE(f->Ltrim1->Caption(), QStringLiteral("100%"));
        QCOMPARE(f->Ltrim2->Caption(), QStringLiteral("7%"));
        QCOMPARE(f->ProgressBar1->Position(), 100);
        QCOMPARE(f->ProgressBar2->Position(), 7);
        QCOMPARE(f->Photo->BrushColor(), TColor(0x0032AFAF));
        QVERIFY(f->MARLOkeypad->Buttons(0)->Down());
        QVERIFY(!f->MARLOkeypad->Buttons(1)->Down());
    }
}

void TestPoll::replyFromAnotherAddressIsRefused()
{
    FakeDevice device("127.0.3.60", 2345, "127.0.3.61");
    QVERIFY(device.isOpen());
    device.setReply(WorkedReply);
    PanelHarness panel;
    panel.connectTo(QStringLiteral("127.0.3.60"));
    QVERIFY(waitForTick(device, 2));
    QCOMPARE(panel.form()->LEDrx->BrushColor(), clGreen);
    QVERIFY(panel.form()->Ltemp->Caption().isEmpty());
}

void TestPoll::hostAndPortPollsThatPort()
{
    // A kit on 2345 and another on 2401 at one address: the port in the text
    // picks the one polled, and a connect without a port is back on 2345.
    FakeDevice onDefault("127.0.3.150");
    FakeDevice onOther("127.0.3.150", 2401);
    QVERIFY(onDefault.isOpen());
    QVERIFY(onOther.isOpen());
    onOther.setReply(WorkedReply);
    PanelHarness panel;
    TFmainform *f = panel.form();
    panel.connectTo(QStringLiteral("127.0.3.150:2401"));
    QVERIFY(waitForTick(onOther, 1));
    QCOMPARE(f->LEDrx->BrushColor(), clLime);
    QCOMPARE(f->Ltemp->Caption(), QStringLiteral("23.5°C"));
    QCOMPARE(onDefault.requestCount(), std::size_t(0));
    panel.clickConnect();
    const std::size_t before = onOther.requestCount();
    panel.connectTo(QStringLiteral("127.0.3.150"));
    QVERIFY(waitForTick(onDefault, 1));
    QCOMPARE(onOther.requestCount(), before);
}

void TestPoll::lateReplyShowsOnePollLater()
{
    FakeDevice device("127.0.3.62");
    device.setReply(WorkedReply);
    device.setDelay(300ms); // past the 200 ms wait, well before the next poll
    PanelHarness panel;
    TFmainform *f = panel.form();
    panel.connectTo(QStringLiteral("127.0.3.62"));
    QVERIFY(waitForTick(device, 1));
    QCOMPARE(f->LEDrx->BrushColor(), clGreen);
    QVERIFY(f->Ltemp->Caption().isEmpty());
    QVERIFY(waitForTick(device, 2));
    QCOMPARE(f->LEDrx->BrushColor(), clLime);
    QCOMPARE(f->Ltemp->Caption(), QStringLiteral("23.5°C"));
}

void TestPoll::keyBits_data()
{
    QTest::addColumn<int>("keys");
    QTest::newRow("0x01 only ToolButton1") << 0x01;
    QTest::newRow("0x80 only ToolButton8") << 0x80;
    QTest::newRow("0x00 all eight back up") << 0x00;
    QTest::newRow("0xFF all eight") << 0xFF;
}

void TestPoll::keyBits()
{
    QFETCH(int, keys);
    const std::string address = "127.0.3." + std::to_string(70 + keys % 50);
    FakeDevice device(address);
    PanelHarness panel;
    panel.connectTo(QString::fromStdString(address));
    // First the opposite state, so that every button has to change.
    for (const int shown : {~keys & 0xFF, keys}) {
        Bytes reply = WorkedReply;
        reply[8] = std::uint8_t(shown);
        device.setReply(reply);
        QVERIFY(waitForTick(device, device.requestCount() + 1));
        QCOMPARE(panel.form()->LEDrx->BrushColor(), clLime);
        for (int k = 0; k < 8; ++k)
            QCOMPARE(panel.form()->MARLOkeypad->Buttons(k)->Down(), bool(shown & (1 << k)));
    }
}

void TestPoll::displayEntry_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("backspace");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("quickPoll");
    QTest::newRow("a enters upper-cased") << "1234"
                                          << "a" << false << "234A" << true;
    QTest::newRow("a minus space shift in") << "1234"
                                            << "a- " << false << "4A- " << true;
    QTest::newRow("k q w x have no pattern") << "1234"
                                             << "kqwxKQWX" << false << "1234" << false;
    QTest::newRow("full stop refused") << "1234"
                                       << "." << false << "1234" << false;
    QTest::newRow("accented letter refused") << "1234"
                                             << "ä" << false << "1234" << false;
    QTest::newRow("backspace changes nothing") << "1234"
                                               << "" << true << "1234" << false;
    QTest::newRow("7 into 7777 leaves it") << "7777"
                                           << "7" << false << "7777" << false;
    QTest::newRow("underscore and digit") << "1234"
                                          << "_9" << false << "34_9" << true;
}

void TestPoll::displayEntry()
{
    QFETCH(QString, start);
    QFETCH(QString, typed);
    QFETCH(bool, backspace);
    QFETCH(QString, text);
    QFETCH(bool, quickPoll);
    PanelHarness panel;
    TFmainform *f = panel.form();
    f->Edisplay->SetText(start);
    f->Trefresh->SetInterval(PollIntervalMs); // forget the set-up's own change
    QTest::mouseClick(f->Edisplay, Qt::LeftButton, {}, QPoint(10, 20)); // caret anywhere
    f->Edisplay->setCursorPosition(1);
    type(f->Edisplay, typed);
    if (backspace) {
        QTest::keyClick(f->Edisplay, Qt::Key_Backspace);
        QTest::keyClick(f->Edisplay, Qt::Key_Delete);
    }
    QCOMPARE(f->Edisplay->Text(), text);
    QCOMPARE(f->Edisplay->cursorPosition(), 4);
    QVERIFY(!f->Edisplay->hasSelectedText());
    QCOMPARE(f->Trefresh->Interval(), quickPoll ? QuickPollIntervalMs : PollIntervalMs);
    QVERIFY(!f->Trefresh->Enabled()); // a change while disconnected only records 50
}

void TestPoll::clickAndDoubleClickPutTheCaretAtTheEnd()
{
    PanelHarness panel;
    TEdit *display = panel.form()->Edisplay;
    const QPoint at(30, 20);
    QTest::mouseClick(display, Qt::LeftButton, {}, at);
    QCOMPARE(display->cursorPosition(), 4);
    // The double click's second press on its own: its release clicks again,
    // so what the double click itself did shows only before the release.
    display->setCursorPosition(1);
    QMouseEvent second(QEvent::MouseButtonDblClick, at, display->mapToGlobal(at), Qt::LeftButton,
                       Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(display, &second);
    QCOMPARE(display->cursorPosition(), 4);
    QVERIFY(!display->hasSelectedText()); // the word the field selected is gone
    QTest::mouseRelease(display, Qt::LeftButton, {}, at);
    QCOMPARE(display->cursorPosition(), 4);
    QVERIFY(!display->hasSelectedText());
    QCOMPARE(panel.form()->Trefresh->Interval(), PollIntervalMs);
}

void TestPoll::quickPollCarriesATypedCharacter()
{
    FakeDevice device("127.0.3.130"); // silent: every exchange waits its 200 ms
    PanelHarness panel;
    TFmainform *f = panel.form();
    panel.connectTo(QStringLiteral("127.0.3.130"));
    QVERIFY(waitForRequests(device, 1)); // seen once the tick that sent it has ended
    f->Edisplay->setFocus(Qt::MouseFocusReason);
    const auto typedAt = FakeDevice::Clock::now();
    QTest::keyClick(f->Edisplay, '9');
    QCOMPARE(f->Trefresh->Interval(), QuickPollIntervalMs);
    QVERIFY(waitForRequests(device, 2, 2000));
    const auto quick = device.requests()[1];
    QCOMPARE(hex(quick.bytes), std::string("00 5B 4F 66 6F")); // "2349"
    QVERIFY2(msBetween(typedAt, quick.at) < 250, "the change must go well before 500 ms");
    QVERIFY2(msBetween(typedAt, quick.at) >= 40, "the quick poll waits its 50 ms");
    // The quick tick restores the rhythm as it begins: the next poll comes a
    // whole period after the quick one started, its 200 ms wait included
    // (counted from the tick's end it would come 700 ms after).
    QVERIFY(waitForRequests(device, 3, 2000));
    const qint64 gap = msBetween(quick.at, device.requests()[2].at);
    QVERIFY2(gap >= 430 && gap <= 620, qPrintable(QStringLiteral("%1 ms").arg(gap)));
    QCOMPARE(f->Trefresh->Interval(), PollIntervalMs);
}

void TestPoll::quickPollCarriesABargraphMove()
{
    FakeDevice device("127.0.3.131");
    device.setReply(WorkedReply);
    PanelHarness panel;
    TFmainform *f = panel.form();
    panel.connectTo(QStringLiteral("127.0.3.131"));
    QVERIFY(waitForTick(device, 1));
    f->TBbargraph->setFocus(Qt::TabFocusReason);
    const auto movedAt = FakeDevice::Clock::now();
    QTest::keyClick(f->TBbargraph, Qt::Key_Up); // towards the top: level 1
    QCOMPARE(f->TBbargraph->Position(), 9);
    QVERIFY(waitForRequests(device, 2, 2000));
    QCOMPARE(hex(device.requests()[1].bytes), std::string("01 06 5B 4F 66"));
    QVERIFY(msBetween(movedAt, device.requests()[1].at) < 250);
}

void TestPoll::connectLeavesNoControlFocused()
{
    FakeDevice device("127.0.3.135");
    device.setReply(WorkedReply);
    PanelHarness panel;
    TFmainform *f = panel.form();
    QCOMPARE(QApplication::focusWidget(), f->Eaddr); // as at start
    f->Eaddr->SetText(QStringLiteral("127.0.3.135"));
    panel.clickConnect();
    QVERIFY(waitForTick(device, 1));
    const QWidget *focused = QApplication::focusWidget();
    QVERIFY2(!focused || focused == f, qPrintable(focused->objectName()));

    // Up reaches no control: the bargraph stays, no quick poll follows.
    QTest::keyClick(f->windowHandle(), Qt::Key_Up);
    QCOMPARE(f->TBbargraph->Position(), 10);
    QVERIFY(waitForRequests(device, 2));
    const auto requests = device.requests();
    QCOMPARE(hex(requests[1].bytes), std::string("00 06 5B 4F 66"));
    QVERIFY2(msBetween(requests[0].at, requests[1].at) >= 430, "the next poll is the regular one");

    QTest::keyClick(f->windowHandle(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), f->TBbargraph);
}

void TestPoll::rightAndLeftMoveTheBargraphLikeDownAndUp()
{
    FakeDevice device("127.0.3.136");
    device.setReply(WorkedReply);
    PanelHarness panel;
    TFmainform *f = panel.form();
    panel.connectTo(QStringLiteral("127.0.3.136"));
    QVERIFY(waitForTick(device, 1));
    f->TBbargraph->SetPosition(0); // the top: level 10
    QVERIFY(waitForRequests(device, 2));
    QCOMPARE(requestHex(device, 1), std::string("0A 06 5B 4F 66"));
    f->TBbargraph->setFocus(Qt::TabFocusReason);

    const struct {
        Qt::Key key;
        int position;
        std::string request;
    } steps[] = {{Qt::Key_Right, 1, "09 06 5B 4F 66"}, {Qt::Key_Left, 0, "0A 06 5B 4F 66"}};
    for (const auto &step : steps) {
        const std::size_t seen = device.requestCount();
        const auto pressedAt = FakeDevice::Clock::now();
        QTest::keyClick(f->windowHandle(), step.key);
        QCOMPARE(f->TBbargraph->Position(), step.position);
        QVERIFY(waitForRequests(device, seen + 1));
        QCOMPARE(requestHex(device, seen), step.request);
        QVERIFY2(msBetween(pressedAt, device.requests()[seen].at) < 250, "a quick poll");
    }
}

void TestPoll::changeWhileDisconnectedMakesTheFirstPollQuick()
{
    FakeDevice device("127.0.3.132");
    device.setReply(WorkedReply);
    PanelHarness panel;
    TFmainform *f = panel.form();
    f->Edisplay->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(f->Edisplay, 'b');
    QCOMPARE(f->Trefresh->Interval(), QuickPollIntervalMs);
    const auto connectedAt = FakeDevice::Clock::now();
    panel.connectTo(QStringLiteral("127.0.3.132"));
    QVERIFY(waitForRequests(device, 1, 2000));
    QVERIFY2(msBetween(connectedAt, device.requests()[0].at) < 300,
             "first poll 50 ms after Connect");
    QCOMPARE(hex(device.requests()[0].bytes), std::string("00 5B 4F 66 7C")); // "234B"
}

void TestPoll::disconnectStopsRequestsAndKeepsReadings()
{
    FakeDevice first("127.0.3.133");
    FakeDevice second("127.0.3.134");
    first.setReply(WorkedReply);
    PanelHarness panel;
    TFmainform *f = panel.form();
    panel.connectTo(QStringLiteral("127.0.3.133"));
    QVERIFY(waitForTick(first, 1));
    panel.clickConnect();
    QVERIFY(!f->SBconnect->Down());
    QVERIFY(!f->Trefresh->Enabled());
    QVERIFY(f->Eaddr->isEnabled());
    QCOMPARE(f->LEDtx->BrushColor(), clMaroon); // the idle colours back
    QCOMPARE(f->LEDrx->BrushColor(), clGreen);
    QCOMPARE(DeviceAddress.sin_addr.s_addr, inet_addr("127.0.3.133"));
    const std::size_t seen = first.requestCount();
    QTest::qWait(800);
    QCOMPARE(first.requestCount(), seen);
    // The readings stay as the last reply left them.
    QCOMPARE(f->Ltemp->Caption(), QStringLiteral("23.5°C"));
    QVERIFY(f->MARLOkeypad->Buttons(2)->Down());

    panel.connectTo(QStringLiteral("127.0.3.134"));
    QVERIFY(waitForRequests(second, 1, 2000));
    QCOMPARE(second.requests()[0].from.sin_port, first.requests()[0].from.sin_port);
    QVERIFY(waitForTick(second, 1));
    QCOMPARE(f->LEDrx->BrushColor(), clGreen); // this one is silent
    QCOMPARE(f->Ltemp->Caption(), QStringLiteral("23.5°C"));
}

// What a screen reader is told as the poll goes on: the readings with their
// values, the lights' meanings, the keys; the bargraph's value is the level
// the kit gets.
void TestPoll::screenReaderFollowsThePollCycle()
{
    FakeDevice device("127.0.3.140");
    device.setReply(WorkedReply);
    PanelHarness panel;
    TFmainform *f = panel.form();
    const auto name = [](QWidget *w) { return accessible(w)->text(QAccessible::Name); };
    const auto description = [](QWidget *w) {
        return accessible(w)->text(QAccessible::Description);
    };
    panel.connectTo(QStringLiteral("127.0.3.140"));
    QVERIFY(waitForTick(device, 1));
    QCOMPARE(name(f->Ltemp), QStringLiteral("Temperature 23.5 °C"));
    QCOMPARE(name(f->Ltrim1), QStringLiteral("Trimmer 1 100 %"));
    QCOMPARE(name(f->Ltrim2), QStringLiteral("Trimmer 2 7 %"));
    QCOMPARE(description(f->Photo), QStringLiteral("light 50 %"));
    QCOMPARE(description(f->LEDtx), QStringLiteral("sending"));
    QCOMPARE(description(f->LEDrx), QStringLiteral("reply received"));
    for (int k = 0; k < 8; ++k)
        QCOMPARE(accessible(f->MARLOkeypad->Buttons(k))->state().checked, k == 0 || k == 2);

    // The value set by a screen reader is the level in the next request.
    accessible(f->TBbargraph)->valueInterface()->setCurrentValue(7);
    QCOMPARE(f->TBbargraph->Position(), 3);
    const std::size_t before = device.requestCount();
    QVERIFY(waitForRequests(device, before + 1, 2000));
    QCOMPARE(device.requests()[before].bytes[0], std::uint8_t(7));

    // Silent now: "no reply", the readings as they were.
    device.setReply({});
    const std::size_t silentFrom = device.requestCount();
    QVERIFY(waitForTick(device, silentFrom + 1));
    QCOMPARE(description(f->LEDrx), QStringLiteral("no reply"));
    QCOMPARE(description(f->LEDtx), QStringLiteral("sending"));
    QCOMPARE(name(f->Ltemp), QStringLiteral("Temperature 23.5 °C"));

    panel.clickConnect();
    QCOMPARE(description(f->LEDrx), QStringLiteral("idle"));
    QCOMPARE(description(f->LEDtx), QStringLiteral("idle"));
    QCOMPARE(description(f->Photo), QStringLiteral("light 50 %"));
}

QTEST_MAIN(TestPoll)
#include "tst_poll.moc"
