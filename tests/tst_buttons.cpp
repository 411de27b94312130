// The latching speed button and the key buttons of the tool bar.
//
// Mouse input goes through the window (as a real click does), so that Qt's own
// routing, implicit grab and double-click detection take part. Waits are
// bounded loosely: these are behaviour checks on a shared machine.

#include "boxanswerer.h"
#include "widgettest.h"

#include "widgets/application.h"
#include "widgets/colors.h"
#include "widgets/edit.h"
#include "widgets/imagelist.h"
#include "widgets/label.h"
#include "widgets/progressbar.h"
#include "widgets/shape.h"
#include "widgets/speedbutton.h"
#include "widgets/timer.h"
#include "widgets/toolbar.h"
#include "widgets/trackbar.h"

#include <QtTest>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionSlider>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <stdexcept>

// Drives both kinds of button with mouse, keyboard and accessibility input and compares their Down
// state, click counts, focus and pixels with expected results. Qt Test calls a _data slot to fill
// a table, then runs the slot of the same name once per row, which reads the row through QFETCH.
// The application object from initTestCase serves all tests, while the widgets are built anew in
// each one, so no test starts from another's button state. Tool button tests take their widgets
// from KeyPad.
class TestButtons : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void speedButtonMouse_data();
    void speedButtonMouse();
    void speedButtonDownFromCodeRaisesNoClick();
    void speedButtonTakesNoFocus();
    void speedButtonDownLooksPressed();
    void speedButtonAccessibleActionIsAClick_data();
    void speedButtonAccessibleActionIsAClick();
    void speedButtonAccessibleState();
    void toolButtonMouse_data();
    void toolButtonMouse();
    void toolButtonFaceUnchanged_data();
    void toolButtonFaceUnchanged();
    void toolButtonSunkenExactlyWhenDown();
    void toolButtonAccessible_data();
    void toolButtonAccessible();

private:
    std::unique_ptr<TApplication> m_application;
};

void TestButtons::initTestCase()
{
    m_application = std::make_unique<TApplication>();
    Application->Initialize();
}

void TestButtons::cleanupTestCase()
{
    m_application.reset();
}

// --- TSpeedButton ---------------------------------------------------------

void TestButtons::speedButtonMouse_data()
{
    QTest::addColumn<int>("gesture");
    QTest::addColumn<bool>("downBefore");
    // One entry per expected OnClick, in order, with the value Down() has inside the handler; an
    // empty list means that no click may be raised.
    QTest::addColumn<QList<bool>>("downSeenByOnClick");

    QTest::newRow("click latches an up button down before OnClick")
        << int(Click) << false << QList<bool>{true};
    QTest::newRow("click releases a down button before OnClick")
        << int(Click) << true << QList<bool>{false};
    // The second press and release turn the state over again, so the handler sees true, then
    // false, and the button ends up as it began.
    QTest::newRow("double click is two clicks")
        << int(DoubleClick) << false << QList<bool>{true, false};
    QTest::newRow("release away from an up button does nothing")
        << int(ReleaseAway) << false << QList<bool>{};
    QTest::newRow("release away from a down button does nothing")
        << int(ReleaseAway) << true << QList<bool>{};
}

void TestButtons::speedButtonMouse()
{
    QFETCH(int, gesture);
    QFETCH(bool, downBefore);
    QFETCH(QList<bool>, downSeenByOnClick);

    auto host = makeHost();
    auto *button = new TSpeedButton(QStringLiteral("Connect"), host.get());
    button->setGeometry(168, 16, 57, 22);
    button->SetDown(downBefore);
    QList<bool> seen;
    // QVERIFY inside a lambda returns from the lambda only: a wrong sender marks the test failed
    // and keeps that click out of seen, while the test function runs on.
    button->OnClick = [&](QObject *sender) {
        QVERIFY(sender == button);
        seen << button->Down();
    };
    QVERIFY(showActive(host.get()));

    QWindow *window = windowOf(button);
    switch (gesture) {
    case Click:
        QTest::mouseClick(window, Qt::LeftButton, {}, centreOf(button));
        break;
    case DoubleClick:
        QTest::mouseDClick(window, Qt::LeftButton, {}, centreOf(button));
        break;
    case ReleaseAway:
        // The press gives the button Qt's implicit grab, so the release still reaches it with the
        // pointer outside. A button that ignored the release position would click here.
        QTest::mousePress(window, Qt::LeftButton, {}, centreOf(button));
        QTest::mouseRelease(window, Qt::LeftButton, {}, awayFrom(button));
        break;
    }

    QCOMPARE(seen, downSeenByOnClick);
    // Nothing may turn Down over after the last OnClick. Without a click the starting state must
    // remain, so the row that starts down and releases away expects true.
    QCOMPARE(button->Down(), seen.isEmpty() ? downBefore : seen.last());
}

void TestButtons::speedButtonDownFromCodeRaisesNoClick()
{
    auto host = makeHost();
    auto *button = new TSpeedButton(QStringLiteral("Connect"), host.get());
    button->setGeometry(168, 16, 57, 22);
    int clicks = 0;
    button->OnClick = [&](QObject *) { ++clicks; };
    QVERIFY(showActive(host.get()));
    const QImage up = onScreen(button);

    button->SetDown(true);
    QVERIFY(button->Down());
    QTRY_VERIFY(onScreen(button) != up); // drawn pressed
    button->SetDown(false);
    QVERIFY(!button->Down());
    QTRY_COMPARE(onScreen(button), up);
    // Checked last, after the two polling waits have run the event loop, so that a click raised
    // late is counted too.
    QCOMPARE(clicks, 0);
}

void TestButtons::speedButtonTakesNoFocus()
{
    auto host = makeHost();
    auto *before = new QLineEdit(host.get());
    before->setGeometry(24, 16, 129, 21);
    // Created between the two line edits because siblings enter Qt's Tab chain in creation order:
    // Tab from the first field would land here if the button took focus.
    auto *button = new TSpeedButton(QStringLiteral("Connect"), host.get());
    button->setGeometry(168, 16, 57, 22);
    auto *after = new QLineEdit(host.get());
    after->setGeometry(24, 60, 129, 21);
    QVERIFY(showActive(host.get()));
    before->setFocus(Qt::OtherFocusReason);

    QTest::keyClick(before, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), after); // the Tab chain passes it by
    clickAt(button);
    // Shows that the click arrived; a click that missed the button would leave the focus alone
    // too.
    QVERIFY(button->Down());
    QCOMPARE(QApplication::focusWidget(), after); // a click leaves the focus where it was
}

// Latched down, the button reads as pressed at a glance: a sunken bevel (dark
// above and to the left, light below and to the right) and a face checkered
// with the highlight colour; up, it has neither.
void TestButtons::speedButtonDownLooksPressed()
{
    auto host = makeHost();
    auto *button = new TSpeedButton(QStringLiteral("Connect"), host.get());
    button->setGeometry(168, 16, 57, 22);
    QVERIFY(showActive(host.get()));
    const QColor highlight = ToQColor(clBtnHighlight);
    const QColor dark = ToQColor(clWindowText);
    // Share of highlight pixels after cutting 3 pixels from each side, which keeps the bevel's own
    // light edges out of the count. A 57 by 22 picture leaves 51 by 16, or 816 pixels, so a share
    // above 0.3 takes at least 245 of them.
    const auto faceShare = [&](const QImage &image) {
        const QImage face = image.copy(image.rect().adjusted(3, 3, -3, -3));
        return double(countPixels(face, highlight)) / double(face.width() * face.height());
    };

    const QImage up = drawn(button);
    button->SetDown(true);
    const QImage down = drawn(button);

    QVERIFY2(faceShare(down) > 0.3, qPrintable(QString::number(faceShare(down))));
    QVERIFY2(faceShare(up) < 0.1, qPrintable(QString::number(faceShare(up))));
    // The dark lines are read one pixel in and the light ones at the outermost column and row, so
    // these checks fix where each bevel line lies as well as its colour.
    QCOMPARE(pixel(down, 1, 10), dark);                      // inner left edge
    QCOMPARE(pixel(down, 20, 1), dark);                      // inner top edge
    QCOMPARE(pixel(down, down.width() - 1, 10), highlight);  // outer right edge
    QCOMPARE(pixel(down, 20, down.height() - 1), highlight); // outer bottom edge
    QVERIFY(pixel(up, 20, up.height() - 1) != highlight);
}

// A screen reader's press or toggle does what a mouse click does: Down turns
// over, then OnClick, once per action. Qt's own toggle turned the state over
// and left OnClick out.
void TestButtons::speedButtonAccessibleActionIsAClick_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("downBefore");
    QTest::newRow("press, up") << QAccessibleActionInterface::pressAction() << false;
    QTest::newRow("press, down") << QAccessibleActionInterface::pressAction() << true;
    QTest::newRow("toggle, up") << QAccessibleActionInterface::toggleAction() << false;
    QTest::newRow("toggle, down") << QAccessibleActionInterface::toggleAction() << true;
}

void TestButtons::speedButtonAccessibleActionIsAClick()
{
    QFETCH(QString, action);
    QFETCH(bool, downBefore);
    auto host = makeHost();
    auto *button = new TSpeedButton(QStringLiteral("Connect"), host.get());
    button->setGeometry(168, 16, 57, 22);
    button->SetDown(downBefore);
    QList<bool> seen;
    button->OnClick = [&](QObject *sender) {
        QVERIFY(sender == button);
        seen << button->Down();
    };
    QVERIFY(showActive(host.get()));
    QAccessibleActionInterface *actions = accessible(button)->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(action));

    actions->doAction(action);
    QTRY_COMPARE(seen, QList<bool>{!downBefore});
    QCOMPARE(button->Down(), !downBefore);
    // The poll above ends as soon as one entry matches; this wait gives a second, unwanted OnClick
    // time to show up in the count.
    QTest::qWait(200);
    QCOMPARE(seen.size(), 1);
}

void TestButtons::speedButtonAccessibleState()
{
    auto host = makeHost();
    auto *button = new TSpeedButton(QStringLiteral("Connect"), host.get());
    // Fetched once and kept: the same interface has to report the current state after the later
    // SetDown and setEnabled calls.
    QAccessibleInterface *iface = accessible(button);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Connect"));
    QCOMPARE(iface->role(), QAccessible::CheckBox);
    QVERIFY(iface->state().checkable);
    QVERIFY(!iface->state().checked);
    QVERIFY(!iface->state().focusable); // out of the Tab chain for a screen reader too
    button->SetDown(true);
    QVERIFY(iface->state().checked);

    int clicks = 0;
    button->OnClick = [&](QObject *) { ++clicks; };
    button->setEnabled(false);
    // Disabled, the button offers no action. doAction is called all the same, since a client may
    // ask without reading the list, and must then change nothing.
    QVERIFY(iface->actionInterface()->actionNames().isEmpty());
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTest::qWait(200);
    QCOMPARE(clicks, 0);
    QVERIFY(button->Down());
}

// --- TToolBar, TToolButton ------------------------------------------------

namespace {

// A row of eight key buttons showing one image, as the panel's keypad, beside
// a field that holds the focus.
struct KeyPad {
    // Stays the first member: initialisers run in declaration order, and field and bar below need
    // host.get().
    std::unique_ptr<QWidget> host = makeHost();
    QLineEdit *field = new QLineEdit(host.get());
    TImageList images{25, 25};
    TToolBar *bar = new TToolBar(host.get(), 32, 32);
    TToolButton *button;

    explicit KeyPad(bool enabled)
    {
        field->setGeometry(24, 16, 129, 21);
        QPixmap face(25, 25);
        face.fill(KeyFaceColor);
        images.Add(face);
        bar->setGeometry(184, 145, 265, 43);
        bar->SetColor(clBtnFace);
        for (int k = 0; k < 8; ++k) {
            TToolButton *b = bar->AddButton(QStringLiteral("BT%1").arg(k + 1), 32 * k, 2);
            b->SetEnabled(enabled);
            b->SetImage(images, 0);
        }
        // Set only now because the loop must fill bar first. Its neighbour Buttons(3) serves as
        // the unchanged key in the picture comparisons.
        button = bar->Buttons(2);
    }
};

} // namespace

void TestButtons::toolButtonMouse_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::newRow("disabled: a click goes nowhere") << false;
    QTest::newRow("enabled: a click toggles it") << true;
}

void TestButtons::toolButtonMouse()
{
    QFETCH(bool, enabled);

    KeyPad pad(enabled);
    QVERIFY(showActive(pad.host.get()));
    pad.field->setFocus();
    int clicks = 0;
    QObject::connect(pad.button, &QAbstractButton::clicked, pad.button, [&] { ++clicks; });

    clickAt(pad.button);
    QCOMPARE(clicks, enabled ? 1 : 0);
    // The flag doubles as the expected state: keys start up, so one click leaves an enabled key
    // down and a disabled one up.
    QCOMPARE(pad.button->Down(), enabled);
    QCOMPARE(QApplication::focusWidget(), pad.field);

    QTest::keyClick(pad.field, Qt::Key_Tab);
    QVERIFY(!pad.button->hasFocus());
}

void TestButtons::toolButtonFaceUnchanged_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("down");
    QTest::newRow("disabled, up") << false << false;
    QTest::newRow("disabled, down") << false << true;
    QTest::newRow("enabled, up") << true << false;
}

void TestButtons::toolButtonFaceUnchanged()
{
    QFETCH(bool, enabled);
    QFETCH(bool, down);

    KeyPad pad(enabled);
    pad.button->SetDown(down);
    // The whole 25 x 25 image in its own colour: neither greyed nor scaled.
    QCOMPARE(countPixels(pad.button->grab().toImage(), KeyFaceColor), 25 * 25);
}

void TestButtons::toolButtonSunkenExactlyWhenDown()
{
    KeyPad pad(false);
    QVERIFY(showActive(pad.host.get()));
    // Lets the first paint finish, because the reference picture is taken once and not polled.
    QTest::qWait(20);
    const QImage up = onScreen(pad.button);
    // The two keys were added with different BT strings, so equal pictures also mean that the
    // string leaves no trace on the face.
    QCOMPARE(onScreen(pad.bar->Buttons(3)), up); // all raised alike

    pad.button->SetDown(true);
    QTRY_VERIFY(onScreen(pad.button) != up);
    QCOMPARE(onScreen(pad.bar->Buttons(3)), up);
    pad.button->SetDown(false);
    QTRY_COMPARE(onScreen(pad.button), up);
}

// A key that takes no input is a read-only indicator for a screen reader:
// checked while Down, with no action. One that takes input can be toggled.
void TestButtons::toolButtonAccessible_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::newRow("disabled: a read-only indicator") << false;
    QTest::newRow("enabled: a check box") << true;
}

void TestButtons::toolButtonAccessible()
{
    QFETCH(bool, enabled);
    KeyPad pad(enabled);
    QAccessibleInterface *iface = accessible(pad.button);
    QCOMPARE(iface->role(), QAccessible::CheckBox);
    QCOMPARE(iface->state().readOnly, !enabled);
    QVERIFY(!iface->state().focusable);
    QVERIFY(!iface->state().checked);
    // Code can set Down on a disabled key too, and the interface must show it. The key is put back
    // up so that the toggle below starts from a known state.
    pad.button->SetDown(true);
    QVERIFY(iface->state().checked);
    pad.button->SetDown(false);

    const QStringList actions = iface->actionInterface()->actionNames();
    // Compares the whole list, unlike the speed button test, so a press action beside toggle would
    // fail.
    QCOMPARE(actions,
             enabled ? QStringList{QAccessibleActionInterface::toggleAction()} : QStringList{});
    // Sent in both rows: the enabled key must go from up to down, the disabled one must ignore an
    // action it does not offer.
    iface->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    QTest::qWait(200);
    QCOMPARE(pad.button->Down(), enabled);
}

// Supplies main(), which creates the QApplication that widgets need and then runs the private
// slots in declaration order.
QTEST_MAIN(TestButtons)
#include "tst_buttons.moc"
