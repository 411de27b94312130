// The keyboard focus as the panel's window becomes active again on a real X
// server: another window takes the activation and gives it back, and the
// first tab stop that can take the focus gets it when no control holds it.

#include "panelharness.h"
#include "widgettest.h"

#include <QtTest>

#include <memory>

class TestWindowFocus : public QObject {
    Q_OBJECT

private slots:
    void reactivationFocusesTheFirstTabStop_data();
    void reactivationFocusesTheFirstTabStop();
};

void TestWindowFocus::reactivationFocusesTheFirstTabStop_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("addressFocused"); // else the bargraph
    QTest::addColumn<bool>("controlHeldFocus");

    // Connect then disconnect leaves the focus on the window itself: the
    // address field was disabled while it held it.
    QTest::newRow("disconnected, no control focused: the address") << false << true << false;
    // While connected the address field is disabled: the next tab stop.
    QTest::newRow("connected, no control focused: the bargraph") << true << false << false;
    // A control that held the focus keeps it.
    QTest::newRow("connected, the display focused: kept") << true << false << true;
}

void TestWindowFocus::reactivationFocusesTheFirstTabStop()
{
    QFETCH(bool, connected);
    QFETCH(bool, addressFocused);
    QFETCH(bool, controlHeldFocus);

    PanelHarness panel;
    TFmainform *form = panel.form();
    QVERIFY(form->isActiveWindow());
    panel.connectTo(QStringLiteral("127.0.20.250"));
    QVERIFY(form->SBconnect->Down());
    if (!connected)
        panel.clickConnect();
    QCOMPARE(form->SBconnect->Down(), connected);
    if (controlHeldFocus)
        form->Edisplay->setFocus(Qt::TabFocusReason);
    QWidget *const before = QApplication::focusWidget();
    QCOMPARE(before, controlHeldFocus ? static_cast<QWidget *>(form->Edisplay)
                                      : static_cast<QWidget *>(form));

    auto other = makeHost();
    QVERIFY(showActive(other.get()));
    QTRY_VERIFY(!form->isActiveWindow());
    QVERIFY(showActive(form));

    if (controlHeldFocus) {
        QTRY_COMPARE(QApplication::focusWidget(), before);
        return;
    }
    if (addressFocused) {
        QTRY_VERIFY(form->Eaddr->hasFocus());
        QCOMPARE(form->Eaddr->selectedText(), form->Eaddr->Text()); // all of it, as on start
        for (char key : {'x', 'y', 'z'}) // through the window, to whatever holds the focus
            QTest::keyClick(windowOf(form), key);
        QCOMPARE(form->Eaddr->Text(), QStringLiteral("xyz"));
    } else {
        QTRY_VERIFY(form->TBbargraph->hasFocus());
        const int position = form->TBbargraph->Position();
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(windowOf(form), Qt::Key_Up);
        QCOMPARE(form->TBbargraph->Position(), position - 3);
    }
    if (connected)
        panel.clickConnect();
}

QTEST_MAIN(TestWindowFocus)
#include "tst_windowfocus.moc"
