// The main window as it starts, the keyboard focus, the connection toggle and
// the start-up and shutdown paths.

#include "fakedevice.h"
#include "panelharness.h"
#include "widgettest.h"

#include "link/link.h"

#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>

namespace {

// Stands in for the library's start-up call and answers 1.1 (one byte for each number) whatever
// version is asked for. startLinkFailureShowsBoxBeforeTheWindowAndEnds installs it to make the
// link's start fail.
std::uint16_t grantVersion11(std::uint16_t)
{
    return 0x0101;
}

// Wraps the pixel in a QColor so that QCOMPARE can set it against the QColor column of
// windowPixels_data and print both colours when they differ.
QColor colorAt(QWidget *widget, QPoint point)
{
    return QColor(pixelAt(widget, point));
}

} // namespace

// QtTest runs the private slots in the order they are declared; a slot whose name ends in _data
// fills the table for the slot of the same name, which then runs once per row. The tests share the
// process-wide DeviceAddress, DeviceSocket and Fmainform, so a test that connects should leave the
// panel disconnected or destroyed for the next one.
class TestMainform : public QObject {
    Q_OBJECT

private slots:
    void windowIsFixedWithCaptionAndMinimiseOnly();
    void controlsStandWhereTheLayoutPutsThem_data();
    void controlsStandWhereTheLayoutPutsThem();
    void labelsShowTheirTextsInTheirFonts_data();
    void labelsShowTheirTextsInTheirFonts();
    void displayFontIsCourierNewIn48PixelCells();
    void initialState();
    void readingLabelsAreEmptyHighlightBoxes();
    void windowPixels_data();
    void windowPixels();
    void focusStartsInTheAddressWithItsTextSelected();
    void tabOrderIsAddressBargraphDisplay();
    void connectWithADottedAddress();
    void failedResolutionShowsOneBoxAndChangesNothingElse();
    void addressTexts_data();
    void addressTexts();
    void doubleClickConnectsAndDisconnects();
    void connectLeavesTheQuickIntervalAlone();
    void startLinkFailureShowsBoxBeforeTheWindowAndEnds();
    void errorInATickIsShownAndTheNextTickRuns();
    void minimiseAndRestoreKeepThePhotoColour();
    void closingWhileConnectedStopsEverything();
    void withoutADisplayItSaysSoInOneLineAndEnds_data();
    void withoutADisplayItSaysSoInOneLineAndEnds();
    void screenReaderSeesWhatTheWindowShows();
    void enterAndConnectsActionsAreAClick_data();
    void enterAndConnectsActionsAreAClick();
};

void TestMainform::windowIsFixedWithCaptionAndMinimiseOnly()
{
    PanelHarness panel;
    TFmainform *form = panel.form();
    QCOMPARE(form->windowTitle(), QStringLiteral("MARLO + DORVEX demo control panel"));
    // Equal size, minimum and maximum are what make the window fixed: the user has no range left
    // to drag within.
    QCOMPARE(form->size(), QSize(480, 256));
    QCOMPARE(form->minimumSize(), QSize(480, 256));
    QCOMPARE(form->maximumSize(), QSize(480, 256));
    const Qt::WindowFlags flags = form->windowFlags();
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!form->windowIcon().isNull());
}

// Rectangles are relative to the parent named in the row, not to the window. Photo at (144, 152)
// in Panel, which itself stands at (8, 48), is at (152, 200) in the window. The last tool button
// starts at 1 + 32 * 7 = 225 and ends at 256, inside the 265-pixel bar.
void TestMainform::controlsStandWhereTheLayoutPutsThem_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("SBconnect") << "SBconnect"
                               << "Fmainform" << QRect(168, 16, 57, 22);
    QTest::newRow("LEDtx") << "LEDtx"
                           << "Fmainform" << QRect(240, 16, 17, 24);
    QTest::newRow("LEDrx") << "LEDrx"
                           << "Fmainform" << QRect(264, 16, 17, 24);
    QTest::newRow("Logo takes its picture's size") << "Logo"
                                                   << "Fmainform" << QRect(320, 4, 81, 40);
    QTest::newRow("Eaddr") << "Eaddr"
                           << "Fmainform" << QRect(24, 16, 129, 21);
    QTest::newRow("Panel") << "Panel"
                           << "Fmainform" << QRect(8, 48, 465, 201);
    QTest::newRow("Photo") << "Photo"
                           << "Panel" << QRect(144, 152, 25, 25);
    QTest::newRow("TBbargraph") << "TBbargraph"
                                << "Panel" << QRect(384, 24, 45, 89);
    QTest::newRow("MARLOkeypad") << "MARLOkeypad"
                                 << "Panel" << QRect(184, 145, 265, 43);
    QTest::newRow("ProgressBar1") << "ProgressBar1"
                                  << "Panel" << QRect(24, 80, 89, 17);
    QTest::newRow("ProgressBar2") << "ProgressBar2"
                                  << "Panel" << QRect(128, 80, 89, 17);
    QTest::newRow("Edisplay") << "Edisplay"
                              << "Panel" << QRect(240, 40, 121, 55);
    // Tool bar buttons: 32 apart, inside its one-pixel border.
    for (int k = 0; k < 8; ++k)
        QTest::addRow("ToolButton%d", k + 1) << QStringLiteral("ToolButton%1").arg(k + 1)
                                             << "MARLOkeypad" << QRect(1 + 32 * k, 3, 32, 32);
}

void TestMainform::controlsStandWhereTheLayoutPutsThem()
{
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    PanelHarness panel;
    // findChild searches the whole tree below the form, so finding the control says nothing about
    // its place in it; the parent is compared separately.
    auto *control = panel.form()->findChild<QWidget *>(name);
    // QVERIFY returns from the test when it fails, which keeps the lines below from using a null
    // pointer.
    QVERIFY(control);
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->geometry(), geometry);
    QVERIFY(control->isVisible());
    QVERIFY(!control->accessibleName().isEmpty());
}

void TestMainform::labelsShowTheirTextsInTheirFonts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pixels");
    // Labels are sized by their captions: only their places are fixed. The
    // captions take the window's font; the readings start empty.
    const QString window = QStringLiteral("MS Sans Serif");
    const QString reading = QStringLiteral("Arial Narrow");
    // The name stays a const char * because newRow takes one as the row's tag; the loop below
    // converts it to QString for the column that findChild reads.
    const QList<std::tuple<const char *, QPoint, const char *, QString, int>> labels{
        {"Ltrim1", {24, 40}, "", reading, 32},
        {"Ltemp", {24, 144}, "", reading, 32},
        {"Ltrim2", {128, 40}, "", reading, 32},
        {"LLtrim1", {24, 24}, "TRIM1", window, 11},
        {"LLtrim2", {128, 24}, "TRIM2", window, 11},
        {"LLtemp", {24, 128}, "TEMP", window, 11},
        {"LBT0", {192, 128}, "BT0", window, 11},
        {"LBT1", {224, 128}, "BT1", window, 11},
        {"LBT2", {256, 128}, "BT2", window, 11},
        {"LBT3", {288, 128}, "BT3", window, 11},
        {"LBT4", {320, 128}, "BT4", window, 11},
        {"LBT5", {352, 128}, "BT5", window, 11},
        {"LBT6", {384, 128}, "BT6", window, 11},
        {"LBT7", {416, 128}, "BT7", window, 11},
        {"Lbargraph", {368, 8}, "BARGRAPH", window, 11},
        {"Lphoto", {136, 128}, "PHOTO", window, 11},
        {"Ldisplay", {240, 24}, "DISPLAY", window, 11}};
    for (const auto &[name, position, caption, family, pixels] : labels)
        QTest::newRow(name) << QString(name) << position << QString(caption) << family << pixels;
}

void TestMainform::labelsShowTheirTextsInTheirFonts()
{
    QFETCH(QString, name);
    QFETCH(QPoint, position);
    QFETCH(QString, caption);
    QFETCH(QString, family);
    QFETCH(int, pixels);
    PanelHarness panel;
    auto *label = panel.form()->findChild<TLabel *>(name);
    QVERIFY(label);
    QCOMPARE(label->parentWidget(), panel.form()->Panel);
    // Position alone is compared, since a label's size follows its caption and the font the
    // machine supplies.
    QCOMPARE(label->pos(), position);
    QVERIFY(label->isVisible());
    QVERIFY(!label->accessibleName().isEmpty());
    QCOMPARE(label->Caption(), caption);
    // QFont::family() gives the family that was asked for, not the one the system matched, so
    // these rows hold on a machine without the font installed.
    QCOMPARE(label->font().family(), family);
    QCOMPARE(label->font().pixelSize(), pixels);
}

void TestMainform::displayFontIsCourierNewIn48PixelCells()
{
    PanelHarness panel;
    // The family is again the requested one, but the height below is measured on the font really
    // matched, so the size must be fitted to that font rather than fixed in advance.
    const QFont font = panel.form()->Edisplay->font();
    QCOMPARE(font.family(), QStringLiteral("Courier New"));
    // The whole character cell, leading included, not the em size.
    QCOMPARE(QFontMetrics(font).height(), 48);
}

// Pins the state that the other tests take as their starting point: disconnected, timer stopped at
// 500 ms, lights dark, display "1234". The waits in addressTexts and
// enterAndConnectsActionsAreAClick are chosen to stay below that interval.
void TestMainform::initialState()
{
    PanelHarness panel;
    TFmainform *f = panel.form();
    QCOMPARE(f->Eaddr->Text(), DefaultDeviceHost());
    QVERIFY(f->Eaddr->isEnabled());
    QVERIFY(!f->SBconnect->Down());
    QCOMPARE(f->SBconnect->text(), QStringLiteral("Connect"));
    QVERIFY(!f->Trefresh->Enabled());
    QCOMPARE(f->Trefresh->Interval(), 500);
    QCOMPARE(f->LEDtx->BrushColor(), clMaroon);
    QCOMPARE(f->LEDrx->BrushColor(), clGreen);
    // TColor keeps red in the lowest byte, then green, then blue: 0x00006464 is red 0x64 = 100,
    // green 100, blue 0, the same colour windowPixels looks for on the screen.
    QCOMPARE(f->Photo->BrushColor(), TColor(0x00006464)); // not the layout's olive
    QCOMPARE(f->ProgressBar1->Position(), 0);
    QCOMPARE(f->ProgressBar2->Position(), 0);
    QCOMPARE(f->TBbargraph->Position(), 10);
    QCOMPARE(f->TBbargraph->Max(), 10);
    QCOMPARE(f->Edisplay->Text(), QStringLiteral("1234"));
    for (int k = 0; k < 8; ++k) {
        QVERIFY(!f->MARLOkeypad->Buttons(k)->Down());
        QVERIFY(!f->MARLOkeypad->Buttons(k)->Enabled());
        // The buttons' own captions count from BT1 to BT8, while the labels above them count from
        // BT0 to BT7. screenReaderSeesWhatTheWindowShows checks that the labels' numbering is the
        // one read out.
        QCOMPARE(f->MARLOkeypad->Buttons(k)->Caption(), QStringLiteral("BT%1").arg(k + 1));
    }
    QCOMPARE(f->MARLOkeypad->Buttons(0), f->ToolButton1);
    QCOMPARE(f->MARLOkeypad->Buttons(7), f->ToolButton8);
    // The cast gives both sides the same type, which QCOMPARE's template needs.
    QCOMPARE(DeviceAddress.sin_family, sa_family_t(AF_INET));
    // The port is held in network byte order, hence htons on the expected side.
    QCOMPARE(DeviceAddress.sin_port, htons(2345));
    QCOMPARE(DeviceAddress.sin_addr.s_addr, 0u);
    // The socket is open from the start, before a connection is asked for; connecting sets the
    // address and starts the timer.
    QVERIFY(DeviceSocket != InvalidSocket);
}

void TestMainform::readingLabelsAreEmptyHighlightBoxes()
{
    PanelHarness panel;
    const QColor highlight = ToQColor(clBtnHighlight);
    for (TLabel *label : {panel.form()->Ltrim1, panel.form()->Ltemp, panel.form()->Ltrim2}) {
        QVERIFY(label->Caption().isEmpty());
        QCOMPARE(label->width(), 90);
        // The font is 32 pixels high, but the line height depends on the font matched, so a range
        // is accepted instead of one value.
        QVERIFY2(label->height() >= 32 && label->height() <= 40,
                 qPrintable(QString::number(label->height())));
        // The two pixels lie one in from opposite corners: x = 88 in a label whose last column is
        // 89. Both being highlighted shows that the fill covers the whole box even with no text in
        // it.
        const QImage image = label->grab().toImage();
        QCOMPARE(QColor(image.pixel(1, 1)), highlight);
        QCOMPARE(QColor(image.pixel(88, label->height() - 2)), highlight);
    }
}

// Points are in window coordinates, written as sums of the panel's origin (8, 48), the control's
// place in the panel and an offset inside the control. Key 0 is probed at x = 8 + 184 + 1 + 16 =
// 209 and y = 48 + 145 + 3 + 16 = 212; key 7 adds 7 * 32 = 224 to x. If the layout moves, these
// sums must move with the rectangles in controlsStandWhereTheLayoutPutsThem_data.
void TestMainform::windowPixels_data()
{
    QTest::addColumn<QPoint>("point");
    QTest::addColumn<QColor>("color");
    QTest::newRow("LEDtx centre maroon") << QPoint(248, 28) << QColor(128, 0, 0);
    QTest::newRow("LEDrx centre green") << QPoint(272, 28) << QColor(0, 128, 0);
    QTest::newRow("Photo red 100 green 100 blue 0")
        << QPoint(8 + 156, 48 + 164) << QColor(100, 100, 0);
    QTest::newRow("display field black") << QPoint(8 + 240 + 4, 48 + 40 + 4) << QColor(0, 0, 0);
    QTest::newRow("key 0 face blue")
        << QPoint(8 + 184 + 1 + 16, 48 + 145 + 3 + 16) << QColor(25, 150, 230);
    QTest::newRow("key 7 face blue")
        << QPoint(8 + 184 + 1 + 224 + 16, 48 + 145 + 3 + 16) << QColor(25, 150, 230);
}

void TestMainform::windowPixels()
{
    QFETCH(QPoint, point);
    QFETCH(QColor, color);
    PanelHarness panel;
    QCOMPARE(colorAt(panel.form(), point), color);
}

void TestMainform::focusStartsInTheAddressWithItsTextSelected()
{
    PanelHarness panel;
    // Focus exists only in an active window, so this also relies on the harness having shown and
    // activated the form.
    QCOMPARE(QApplication::focusWidget(), panel.form()->Eaddr);
    QCOMPARE(panel.form()->Eaddr->selectedText(), DefaultDeviceHost());
    // The display shows red text on its black face.
    const QImage display = panel.form()->Edisplay->grab().toImage();
    // One pure red pixel is enough. Smoothed glyph edges blend with the black face, so the search
    // looks for an exact match somewhere rather than at a fixed point, and both loops stop as soon
    // as it is found.
    bool red = false;
    for (int y = 0; y < display.height() && !red; ++y)
        for (int x = 0; x < display.width() && !red; ++x)
            red = QColor(display.pixel(x, y)) == QColor(255, 0, 0);
    QVERIFY(red);
}

void TestMainform::tabOrderIsAddressBargraphDisplay()
{
    PanelHarness panel;
    TFmainform *f = panel.form();
    // Focus begins in the address, so the list starts with the control after it and goes once
    // round: bargraph, display, address, then bargraph again to show that the order closes into a
    // ring.
    const QList<QWidget *> order{f->TBbargraph, f->Edisplay, f->Eaddr, f->TBbargraph};
    for (QWidget *next : order) {
        // The key goes to whichever widget has the focus at that moment, as real typing would, so
        // one wrong step shows up at once in the comparison below.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
    // Entering the display by Tab leaves the caret after the fourth character.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), f->Edisplay);
    QCOMPARE(f->Edisplay->cursorPosition(), 4);
    // A line edit normally selects its whole text when entered by Tab. Here the caret must stand
    // at the end with nothing selected, so that typing does not replace the four characters.
    QVERIFY(!f->Edisplay->hasSelectedText());
    // Covers children the ring above would not reveal, such as the tool buttons and Connect: none
    // may take the focus by Tab.
    for (QWidget *w : f->findChildren<QWidget *>())
        if (w != f->Eaddr && w != f->TBbargraph && w != f->Edisplay)
            QVERIFY2(!(w->focusPolicy() & Qt::TabFocus), qPrintable(w->objectName()));
}

void TestMainform::connectWithADottedAddress()
{
    PanelHarness panel;
    TFmainform *f = panel.form();
    panel.connectTo(QStringLiteral("127.0.2.1"));
    QVERIFY(f->SBconnect->Down());
    QVERIFY(f->Trefresh->Enabled());
    QVERIFY(!f->Eaddr->isEnabled());
    QCOMPARE(f->Eaddr->Text(), QStringLiteral("127.0.2.1"));
    // inet_addr gives network byte order, as s_addr holds it, so the two compare without
    // conversion.
    QCOMPARE(DeviceAddress.sin_addr.s_addr, inet_addr("127.0.2.1"));
    QCOMPARE(DeviceAddress.sin_port, htons(2345));
    QVERIFY(panel.boxes.boxes.isEmpty());
    // The indicators wait for the first poll.
    QCOMPARE(f->LEDtx->BrushColor(), clMaroon);
    QCOMPARE(f->LEDrx->BrushColor(), clGreen);
}

void TestMainform::failedResolutionShowsOneBoxAndChangesNothingElse()
{
    PanelHarness panel;
    TFmainform *f = panel.form();
    // A first successful connect puts a known address in DeviceAddress. Without it, the check that
    // a failed lookup leaves the address alone would have nothing to compare with.
    panel.connectTo(QStringLiteral("127.0.2.2"));
    panel.clickConnect(); // disconnected again, the address stays known
    // "host..x" is refused by the C library itself: no name server is asked.
    panel.connectTo(QStringLiteral("host..x"));
    QTRY_COMPARE(panel.boxes.boxes.size(), 1);
    const BoxAnswerer::Box box = panel.boxes.boxes.first();
    QCOMPARE(box.text, QStringLiteral("Cannot resolve host"));
    QCOMPARE(box.caption, QStringLiteral("Network error"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QVERIFY(!f->SBconnect->Down());
    QVERIFY(!f->Trefresh->Enabled());
    QVERIFY(f->Eaddr->isEnabled());
    QCOMPARE(f->Eaddr->Text(), QStringLiteral("host..x"));
    QCOMPARE(f->LEDtx->BrushColor(), clMaroon);
    QCOMPARE(f->LEDrx->BrushColor(), clGreen);
    QCOMPARE(DeviceAddress.sin_addr.s_addr, inet_addr("127.0.2.2"));
    // Gives a second box time to appear before the count is taken again.
    QTest::qWait(100);
    QCOMPARE(panel.boxes.boxes.size(), 1); // once per click
}

void TestMainform::addressTexts_data()
{
    // Whatever the user puts in the address field ends connected or in the one
    // box; every failing text here is refused by the C library without asking
    // a name server.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<int>("port"); // DeviceAddress's port after a connect
    QTest::newRow("empty") << QString() << false << 0;
    QTest::newRow("spaces") << QStringLiteral("   ") << false << 0;
    // Longer than a DNS name may be, so it is refused on length.
    QTest::newRow("300 characters") << QString(300, QLatin1Char('a')) << false << 0;
    QTest::newRow("non-ASCII") << QStringLiteral("üñï.ćødé") << false << 0;
    QTest::newRow("outside Latin-1") << QStringLiteral("装置") << false << 0;
    QTest::newRow("a part above 255") << QStringLiteral("256.1.1.1") << false << 0;
    // The literal is split because a \x escape takes in as many hexadecimal digits as follow:
    // written together, "\x01c" would be one character 0x1C instead of 0x01 and then c.
    QTest::newRow("control characters") << QStringLiteral("a\tb\x01"
                                                          "c")
                                        << false << 0;
    // inet_addr returns the same value for this valid address as for text it cannot read, so its
    // answer alone cannot tell the two apart.
    QTest::newRow("all ones parses as a name, then connects")
        << QStringLiteral("255.255.255.255") << true << 2345;
    QTest::newRow("dotted with spaces around is no address")
        << QStringLiteral(" 127.0.0.1") << false << 0;
    QTest::newRow("loopback by name") << QStringLiteral("localhost") << true << 2345;
    // A port after the colon replaces the usual 2345.
    QTest::newRow("dotted with a port") << QStringLiteral("127.0.2.9:2401") << true << 2401;
    QTest::newRow("name with a port") << QStringLiteral("localhost:65535") << true << 65535;
    QTest::newRow("port 0") << QStringLiteral("127.0.2.9:0") << false << 0;
    // One above the 16-bit range: cut down to 16 bits it would become 0, so it has to be refused,
    // not shortened.
    QTest::newRow("port above 65535") << QStringLiteral("127.0.2.9:65536") << false << 0;
    QTest::newRow("port in letters") << QStringLiteral("127.0.2.9:kit") << false << 0;
    QTest::newRow("colon, no port") << QStringLiteral("127.0.2.9:") << false << 0;
    QTest::newRow("port, no host") << QStringLiteral(":2401") << false << 0;
}

// Connects once to a known address, disconnects, then tries the row's text. What is left
// afterwards shows whether the attempt was taken whole or not at all.
void TestMainform::addressTexts()
{
    QFETCH(QString, text);
    QFETCH(bool, connects);
    QFETCH(int, port);
    PanelHarness panel;
    TFmainform *f = panel.form();
    // Port 2999 differs from the default 2345 on purpose. After a refused text it must still be
    // there, and after "localhost" it must have gone back to 2345 instead of being carried over.
    // The 0 in the failing rows is not used.
    panel.connectTo(QStringLiteral("127.0.2.8:2999"));
    panel.clickConnect(); // disconnected, the last address and port kept
    f->Eaddr->SetText(text);
    panel.clickConnect();
    // Long enough for a box to be answered, yet far below the 500 ms interval, so the first poll
    // has not run when the lights are checked below.
    QTest::qWait(50);
    QCOMPARE(f->SBconnect->Down(), connects);
    QCOMPARE(ntohs(DeviceAddress.sin_port), connects ? port : 2999);
    QCOMPARE(f->Trefresh->Enabled(), connects);
    QCOMPARE(f->Eaddr->isEnabled(), !connects);
    QCOMPARE(f->Eaddr->Text(), text);
    QCOMPARE(panel.boxes.boxes.size(), connects ? 0 : 1);
    if (!connects)
        QCOMPARE(panel.boxes.boxes[0].text, QStringLiteral("Cannot resolve host"));
    QCOMPARE(f->LEDtx->BrushColor(), clMaroon);
    QCOMPARE(f->LEDrx->BrushColor(), clGreen);
    QCOMPARE(f->Edisplay->Text(), QStringLiteral("1234"));
    if (connects)
        panel.clickConnect(); // no poll runs towards these addresses
}

// The two presses of a double click must count as two clicks, the second undoing the first. The
// end state equals the start state, so the address is what proves that the first press connected.
void TestMainform::doubleClickConnectsAndDisconnects()
{
    PanelHarness panel;
    TFmainform *f = panel.form();
    f->Eaddr->SetText(QStringLiteral("127.0.2.3"));
    doubleClick(f->SBconnect);
    QVERIFY(!f->SBconnect->Down());
    QVERIFY(!f->Trefresh->Enabled());
    QVERIFY(f->Eaddr->isEnabled());
    QCOMPARE(DeviceAddress.sin_addr.s_addr, inet_addr("127.0.2.3")); // it did connect
}

void TestMainform::connectLeavesTheQuickIntervalAlone()
{
    PanelHarness panel;
    TFmainform *f = panel.form();
    // Set while disconnected: connecting has to start the timer with the interval it finds, not
    // put back the 500 ms of the start.
    f->Trefresh->SetInterval(QuickPollIntervalMs);
    panel.connectTo(QStringLiteral("127.0.2.4"));
    QVERIFY(f->Trefresh->Enabled());
    QCOMPARE(f->Trefresh->Interval(), QuickPollIntervalMs);
}

// Builds the application by hand instead of through PanelHarness, because the start-up function
// has to be replaced before the form is created and the loop has to be run and timed here.
void TestMainform::startLinkFailureShowsBoxBeforeTheWindowAndEnds()
{
    SetLibraryStartup(grantVersion11);
    // Must exist before CreateForm, since the box appears inside that call and has to be answered
    // there.
    BoxAnswerer boxes;
    // Declared outside the block because the form's destroy handler writes to it while the
    // application is being torn down at the block's end.
    bool destroyed = false;
    {
        TApplication app;
        app.Initialize();
        app.CreateForm(Fmainform);
        // Withdrawn before the first check: a failing QCOMPARE returns at once and would otherwise
        // leave the replacement in place for the tests that follow.
        SetLibraryStartup(nullptr);
        // The box came and went inside CreateForm, before the window showed.
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("Winsock init failed"));
        QCOMPARE(boxes.boxes[0].caption, QStringLiteral("Network error"));
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
        QVERIFY(!boxes.boxes[0].mainFormVisible);
        // The request to end is already recorded before Run is called, which is why Run can show
        // the window and still return by itself.
        QVERIFY(app.Terminated());
        QVERIFY(DeviceSocket != InvalidSocket); // FormCreate went on

        QElapsedTimer clock;
        clock.start();
        app.Run(); // shows the window, then ends at once
        QVERIFY2(clock.elapsed() < 2000, "the loop must end by itself");
        QVERIFY(Fmainform->isVisible());
        QCOMPARE(Fmainform->Photo->BrushColor(), TColor(0x00006464)); // FormShow ran
        // Replaces the form's destroy handler with one that sets the flag and then calls
        // FormDestroy itself. Without that call the link would not be stopped and the socket check
        // after the block would fail.
        Fmainform->OnDestroy = [&destroyed, f = Fmainform](QObject *s) {
            destroyed = true;
            f->FormDestroy(s);
        };
    }
    QVERIFY(destroyed);
    QCOMPARE(DeviceSocket, InvalidSocket); // StopLink ran
}

void TestMainform::errorInATickIsShownAndTheNextTickRuns()
{
    // The timer's first tick meets a two-character display, so building the request fails at
    // character 3. The text is then repaired with the connection left on, to show that an error in
    // one tick does not stop the timer.
    PanelHarness panel;
    TFmainform *f = panel.form();
    // A display text that lost characters makes the request impossible to build.
    f->Edisplay->SetText(QStringLiteral("12"));
    panel.connectTo(QStringLiteral("127.0.2.6"));
    QTRY_VERIFY_WITH_TIMEOUT(!panel.boxes.boxes.isEmpty(), 3000);
    QVERIFY2(panel.boxes.boxes[0].text.contains(QStringLiteral("character 3 of 4")),
             qPrintable(panel.boxes.boxes[0].text));
    QCOMPARE(f->LEDtx->BrushColor(), clMaroon); // the tick ended before the exchange
    f->Edisplay->SetText(QStringLiteral("1234"));
    // The light turns red once a tick gets as far as the exchange. At 500 ms per tick, 3000 ms
    // leaves room for several tries.
    QTRY_COMPARE_WITH_TIMEOUT(f->LEDtx->BrushColor(), clRed, 3000);
    QVERIFY(f->Trefresh->Enabled());
}

void TestMainform::minimiseAndRestoreKeepThePhotoColour()
{
    PanelHarness panel;
    TFmainform *f = panel.form();
    // Lime serves as a marker: FormShow sets the photo to 0x00006464, so a second run of it would
    // wipe the lime out.
    f->Photo->SetBrushColor(clLime);
    // Restoring shows the window again (Qt sends it a new Show event), yet
    // FormShow ran once, at the first showing.
    f->showMinimized();
    QTest::qWait(50);
    QVERIFY(f->isMinimized());
    f->showNormal();
    QTest::qWait(50);
    QVERIFY(!f->isMinimized());
    QVERIFY(f->isVisible());
    QCOMPARE(f->Photo->BrushColor(), clLime);
}

void TestMainform::closingWhileConnectedStopsEverything()
{
    // The device is opened before the panel connects and outlives it, so requests sent after the
    // window has gone would still be counted.
    FakeDevice device("127.0.2.7");
    QVERIFY(device.isOpen());
    device.setReply(WorkedReply);
    int socket = -1;
    {
        PanelHarness panel;
        panel.connectTo(QStringLiteral("127.0.2.7"));
        // Waits for a real request first, so that the window is closed with polling under way and
        // not merely switched on.
        QTRY_VERIFY_WITH_TIMEOUT(device.requestCount() >= 1, 3000);
        // Keeps the descriptor's number, because DeviceSocket is reset to InvalidSocket when the
        // form is destroyed.
        socket = DeviceSocket;
        panel.form()->close();
    }
    QCOMPARE(DeviceSocket, InvalidSocket);
    // F_GETFD fails with -1 on a descriptor that is not open. It is asked straight after the
    // teardown, since the system hands a freed number to the next file opened.
    QCOMPARE(fcntl(socket, F_GETFD), -1); // closed once, by FormDestroy
    const std::size_t seen = device.requestCount();
    // Longer than the 500 ms interval: a timer that had survived would send at least one more
    // request in this time.
    QTest::qWait(700);
    QCOMPARE(device.requestCount(), seen);
}

namespace {

// An X display number no server holds here: no socket, no lock file.
QString deadX11Display()
{
    // Starts at a high number, as real servers usually take low ones, and has no upper bound: the
    // loop is left by the return alone. If /tmp/.X390-lock exists, the answer is ":391". Both the
    // socket and the lock file are checked because either can be there without the other.
    for (int n = 390;; ++n)
        if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
            !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            return QStringLiteral(":%1").arg(n);
}

} // namespace

void TestMainform::withoutADisplayItSaysSoInOneLineAndEnds_data()
{
    QTest::addColumn<QString>("platform"); // empty: not set at all
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("wayland");
    QTest::addColumn<QString>("named"); // what the line must say besides
    const QString dead = deadX11Display();
    // The same wording is expected with and without a platform chosen, so the program has to look
    // at the two variables itself.
    const QString empty = QStringLiteral("$DISPLAY and $WAYLAND_DISPLAY are empty");
    QTest::newRow("no platform chosen") << QString() << QString() << QString() << empty;
    QTest::newRow("xcb chosen") << QStringLiteral("xcb") << QString() << QString() << empty;
    // Set, but nothing answers: Qt would abort.
    QTest::newRow("a display no server holds")
        << QString() << dead << QString()
        << QStringLiteral("$DISPLAY %1 cannot be opened").arg(dead);
    QTest::newRow("a display no server holds, xcb chosen")
        << QStringLiteral("xcb") << dead << QString()
        << QStringLiteral("$DISPLAY %1 cannot be opened").arg(dead);
    // An absolute path is used as it stands, not looked up in the runtime directory, so the
    // outcome does not depend on the session running the tests.
    QTest::newRow("a Wayland socket that is not there")
        << QStringLiteral("wayland") << QString() << QStringLiteral("/nonexistent/marlo-wayland-0")
        << QStringLiteral("$WAYLAND_DISPLAY /nonexistent/marlo-wayland-0 cannot be opened");
}

// Starts the real program as a child process: it is expected to exit, and its exit code and error
// output can be seen only from outside.
void TestMainform::withoutADisplayItSaysSoInOneLineAndEnds()
{
    QFETCH(QString, platform);
    QFETCH(QString, display);
    QFETCH(QString, wayland);
    QFETCH(QString, named);
    // Begins with the runner's own environment so that the child keeps things like library paths,
    // and changes just the three variables that decide the display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("WAYLAND_DISPLAY"), wayland);
    // An empty platform means the variable is taken away, not set to nothing. The test run may
    // itself have one set, which the child would inherit and so find a platform without a display.
    if (platform.isEmpty())
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    else
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(MARLO_PANEL_PATH), {});
    // A program that did open a window would keep running, so the time limit turns that case into
    // a failure as well.
    QVERIFY(program.waitForFinished(10000));
    const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
    // Checked before the exit code, which means something only after a normal exit; an abort
    // inside Qt is reported here together with what was printed.
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, qPrintable(errors));
    QCOMPARE(program.exitCode(), 1);
    // One newline in total, and that one at the end, together mean exactly one complete line.
    QCOMPARE(errors.count(QLatin1Char('\n')), 1);
    QVERIFY(errors.endsWith(QLatin1Char('\n')));
    for (const QString &part : {QStringLiteral("X11"), QStringLiteral("Wayland"),
                                QStringLiteral("xvfb-run -a marlo-panel"), named})
        QVERIFY2(errors.contains(part), qPrintable(errors));
    QVERIFY(program.readAllStandardOutput().isEmpty());
}

// What a screen reader finds in the window as it starts: the captions linked
// to their controls, the keys named as their captions and read-only, the
// lights saying what their colour means, the fields saying how they work.
void TestMainform::screenReaderSeesWhatTheWindowShows()
{
    PanelHarness panel;
    TFmainform *f = panel.form();
    QCOMPARE(accessible(f)->role(), QAccessible::Window);
    QCOMPARE(accessible(f)->text(QAccessible::Name), f->windowTitle());
    QCOMPARE(accessible(f->Logo)->role(), QAccessible::Graphic);

    // Pairs each caption with the control it speaks for. The comparison below expects a list of
    // exactly one object, so a caption tied to a second control fails too.
    const std::pair<TLabel *, QWidget *> captions[] = {
        {f->LLtrim1, f->Ltrim1}, {f->LLtrim2, f->Ltrim2},       {f->LLtemp, f->Ltemp},
        {f->Lphoto, f->Photo},   {f->Lbargraph, f->TBbargraph}, {f->Ldisplay, f->Edisplay}};
    for (const auto &[caption, control] : captions)
        QCOMPARE(related(caption, QAccessible::Labelled), QList<QObject *>{control});
    TLabel *const keyCaptions[] = {f->LBT0, f->LBT1, f->LBT2, f->LBT3,
                                   f->LBT4, f->LBT5, f->LBT6, f->LBT7};
    for (int k = 0; k < 8; ++k) {
        TToolButton *key = f->MARLOkeypad->Buttons(k);
        // Counts from BT0, unlike the button's own caption, which initialState finds to be BT1 for
        // the same key. The name read out must therefore come from the label.
        const QString caption = QStringLiteral("BT%1").arg(k);
        QCOMPARE(keyCaptions[k]->Caption(), caption);
        QCOMPARE(accessible(key)->text(QAccessible::Name), caption);
        QCOMPARE(related(key, QAccessible::Label), QList<QObject *>{keyCaptions[k]});
        QVERIFY(accessible(key)->state().readOnly);
        // The keys mirror the device's buttons and cannot be pressed here, so a screen reader must
        // not be offered an action on them.
        QVERIFY(accessible(key)->actionInterface()->actionNames().isEmpty());
    }
    // Captions stand beside their keys: each caption's key is the one below it.
    for (int k = 0; k < 8; ++k) {
        // Key and caption are mapped to the form because they have different parents, the bar and
        // the panel. Key 0 covers x = 8 + 184 + 1 = 193 to 224 in the window, and the middle of
        // BT0, which starts at 8 + 192 = 200, has to fall within it.
        const QRect key(f->MARLOkeypad->Buttons(k)->mapTo(f, QPoint(0, 0)),
                        f->MARLOkeypad->Buttons(k)->size());
        const int middle = keyCaptions[k]->mapTo(f, keyCaptions[k]->rect().center()).x();
        QVERIFY2(key.left() <= middle && middle <= key.right(), qPrintable(QString::number(k)));
    }

    const auto description = [](QWidget *w) {
        return accessible(w)->text(QAccessible::Description);
    };
    QCOMPARE(description(f->LEDtx), QStringLiteral("idle"));
    QCOMPARE(description(f->LEDrx), QStringLiteral("idle"));
    // The starting colour has red and green at 100, yet it is read as 0 %: the percentage is not
    // simply the brightness out of 255.
    QCOMPARE(description(f->Photo), QStringLiteral("light 0 %"));
    QCOMPARE(accessible(f->Ltemp)->text(QAccessible::Name), QStringLiteral("Temperature"));
    // The bar's Position is 10 at the start, equal to its Max, while the value offered is 0: what
    // is read out is the level shown, not the raw position.
    QCOMPARE(accessible(f->TBbargraph)->valueInterface()->currentValue().toInt(), 0);
    QVERIFY2(description(f->Edisplay).startsWith(QStringLiteral("Four characters")) &&
                 description(f->Edisplay).contains(QStringLiteral("enters at the right")),
             qPrintable(description(f->Edisplay)));
    QVERIFY(description(f->Eaddr).contains(QStringLiteral("Enter connects")));
}

void TestMainform::enterAndConnectsActionsAreAClick_data()
{
    // How the click is made: a key in the address field, or a screen reader's
    // action on Connect; then the address it goes to.
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("connects");
    QTest::newRow("Enter") << QStringLiteral("Return") << QStringLiteral("127.0.2.20") << true;
    QTest::newRow("keypad Enter") << QStringLiteral("Enter") << QStringLiteral("127.0.2.21")
                                  << true;
    QTest::newRow("Enter, no such host")
        << QStringLiteral("Return") << QStringLiteral("host..x") << false;
    QTest::newRow("press action") << QAccessibleActionInterface::pressAction()
                                  << QStringLiteral("127.0.2.22") << true;
    QTest::newRow("toggle action")
        << QAccessibleActionInterface::toggleAction() << QStringLiteral("127.0.2.23") << true;
    QTest::newRow("toggle action, no such host")
        << QAccessibleActionInterface::toggleAction() << QStringLiteral("host..x") << false;
}

// Each is a click on Connect: the same result, the same box. Enter cannot
// disconnect (the field is locked); the actions can, as a second click does.
void TestMainform::enterAndConnectsActionsAreAClick()
{
    QFETCH(QString, trigger);
    QFETCH(QString, address);
    QFETCH(bool, connects);
    PanelHarness panel;
    TFmainform *f = panel.form();
    f->Eaddr->SetText(address);
    // Splits the rows into the two kinds that part ways at the second click.
    const bool byKey = trigger == QLatin1String("Return") || trigger == QLatin1String("Enter");
    // Kept as a function because the same trigger is used twice: first to connect, then to see
    // what a repeat does.
    const auto click = [&] {
        if (trigger == QLatin1String("Return"))
            QTest::keyClick(f->Eaddr, Qt::Key_Return);
        else if (trigger == QLatin1String("Enter"))
            QTest::keyClick(f->Eaddr, Qt::Key_Enter, Qt::KeypadModifier);
        else
            accessible(f->SBconnect)->actionInterface()->doAction(trigger);
    };

    click();
    if (connects) {
        // Polled for rather than checked at once, since the action need not have taken effect when
        // doAction returns.
        QTRY_VERIFY(f->SBconnect->Down());
        QVERIFY(f->Trefresh->Enabled());
        QVERIFY(!f->Eaddr->isEnabled());
        QCOMPARE(DeviceAddress.sin_addr.s_addr, inet_addr(qPrintable(address)));
    } else {
        QTRY_COMPARE(panel.boxes.boxes.size(), 1);
        QCOMPARE(panel.boxes.boxes[0].text, QStringLiteral("Cannot resolve host"));
        QVERIFY(!f->SBconnect->Down());
        QVERIFY(f->Eaddr->isEnabled());
    }
    QCOMPARE(f->Eaddr->Text(), address); // Enter types nothing into the field
    // Leaves time for a stray second click to show itself as another box, or as a connection
    // dropped again, while staying below the 500 ms poll interval.
    QTest::qWait(200);
    QCOMPARE(panel.boxes.boxes.size(), connects ? 0 : 1); // one click, one box at most
    if (!connects)
        return;

    click();
    QTest::qWait(200);
    // For a key the repeat lands in a disabled field and does nothing, so the panel stays
    // connected; for an action it is a second click and disconnects. byKey is thus the expected
    // state of both the button and the timer, and its opposite that of the field.
    QCOMPARE(f->SBconnect->Down(), byKey);
    QCOMPARE(f->Trefresh->Enabled(), byKey);
    QCOMPARE(f->Eaddr->isEnabled(), !byKey);
    if (!byKey) {
        QCOMPARE(accessible(f->LEDtx)->text(QAccessible::Description), QStringLiteral("idle"));
        QCOMPARE(accessible(f->LEDrx)->text(QAccessible::Description), QStringLiteral("idle"));
    }
    // The key rows are still connected here and are disconnected before the panel goes; the action
    // rows have already done so themselves.
    if (byKey)
        panel.clickConnect();
}

// Supplies main() with a QApplication, which the widgets need, and runs the slots. The .moc file
// is included below because a class with Q_OBJECT defined in a .cpp file needs its generated code
// in the same translation unit.
QTEST_MAIN(TestMainform)
#include "tst_mainform.moc"
