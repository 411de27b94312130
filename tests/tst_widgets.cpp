// The widget layer under the main window, one widget at a time, against what
// the panel relies on: the latching button, the indicator shapes, the labels,
// the edit field, the vertical slider, the key buttons, the progress bars, the
// poll timer and the application's error display.
//
// Mouse input goes through the window (as a real click does), so that Qt's own
// routing, implicit grab and double-click detection take part. Waits are
// bounded loosely: these are behaviour checks on a shared machine.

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

namespace {

// The parent's background: a colour none of the widgets under test paints.
const QColor HostColor(40, 160, 110);
// Has to differ from whatever else a key button paints, since toolButtonFaceUnchanged counts its
// exact matches and expects no more than the image's own pixels.
const QColor KeyFaceColor(25, 150, 230);

// A top-level window to hold the widgets of one test. Its font is the panel
// window's: "MS Sans Serif", 11 pixels high.
std::unique_ptr<QWidget> makeHost()
{
    // The tests create their widgets with `new` and this host as parent, and do not delete them:
    // Qt destroys children with their parent, so the pointer leaving scope ends them too.
    auto host = std::make_unique<QWidget>();
    QPalette palette = host->palette();
    palette.setColor(QPalette::Window, HostColor);
    host->setPalette(palette);
    host->setAutoFillBackground(true);
    QFont font(QStringLiteral("MS Sans Serif"));
    // A pixel size, unlike a point size, does not vary with the screen's resolution, so measured
    // widths and drawn ones agree.
    font.setPixelSize(11);
    host->setFont(font);
    host->resize(480, 256);
    return host;
}

// Gives false if the window has not become active within Qt's time limit. Callers wrap it in
// QVERIFY, because focus changes and OnEnter mean nothing in an inactive window.
bool showActive(QWidget *host)
{
    host->show();
    host->activateWindow();
    return QTest::qWaitForWindowActive(host);
}

// The handle is null until the native window exists, so the host must have been shown first; the
// same holds for clickAt.
QWindow *windowOf(QWidget *widget)
{
    return widget->window()->windowHandle();
}

// Mouse events are sent to the window, so a position inside a widget must first be turned into
// window coordinates.
QPoint inWindow(QWidget *widget, QPoint local)
{
    return widget->mapTo(widget->window(), local);
}

QPoint centreOf(QWidget *widget)
{
    return inWindow(widget, widget->rect().center());
}

// A point of the window to the right of `widget`, on none of the test's widgets.
QPoint awayFrom(QWidget *widget)
{
    // For the button at x = 168, 57 wide, this is x = 168 + 57 + 40 = 265 at half height: outside
    // the button but still inside the 480-pixel host.
    return inWindow(widget, QPoint(widget->width() + 40, widget->height() / 2));
}

void clickAt(QWidget *widget)
{
    QTest::mouseClick(windowOf(widget), Qt::LeftButton, {}, centreOf(widget));
}

// The widget as painted over its parent: where it paints nothing, the
// parent's colour shows.
QImage drawn(QWidget *widget)
{
    // Rendering goes through the parent, because grabbing the widget itself would not include what
    // lies behind it. It works off screen, which is why tests using only this function do not show
    // the host.
    return widget->parentWidget()->grab(widget->geometry()).toImage();
}

// What the window's backing store holds of the widget: a change shows here
// only once the widget has been repainted.
QImage onScreen(QWidget *widget)
{
    QWidget *window = widget->window();
    const QPoint at = widget->mapTo(window, QPoint(0, 0));
    // A single pixel format lets two grabs be compared with ==, which also compares formats.
    return window->screen()
        ->grabWindow(window->winId(), at.x(), at.y(), widget->width(), widget->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

QColor pixel(const QImage &image, int x, int y)
{
    // QColor's == compares the colour model as well as the values, so a sample is brought to RGB
    // before it is held against a constant.
    return image.pixelColor(x, y).toRgb();
}

// The bounding box of the pixels that differ from `background`.
QRect inkBox(const QImage &image, const QColor &background)
{
    // Starts null, and uniting a null rectangle with another yields the other. Ink at (3,2) and
    // (7,5) gives a box 5 wide and 4 high; an image without ink leaves it empty, which callers
    // check first.
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (pixel(image, x, y) != background)
                box |= QRect(x, y, 1, 1);
    return box;
}

int countPixels(const QImage &image, const QColor &colour)
{
    // Each match adds 1. Only the exact colour counts, so pixels blended by smoothing at an edge
    // are left out.
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += pixel(image, x, y) == colour;
    return n;
}

// Closes each modal message box as it appears, with its OK button, and keeps
// what it showed.
class BoxCloser {
public:
    // A modal box runs an event loop of its own inside the call that opened it, and this timer
    // keeps firing there. That lets a box be closed while the test is still blocked; the object
    // must therefore exist before the code that may open one.
    BoxCloser()
    {
        m_poll.setInterval(10);
        QObject::connect(&m_poll, &QTimer::timeout, &m_poll, [this] { closeActive(); });
        m_poll.start();
    }

    // One entry per box, in the order of appearance; an entry here and the one in `icons` at the
    // same index belong together.
    QStringList texts;
    QList<QMessageBox::Icon> icons;

private:
    void closeActive()
    {
        // With no modal widget, or one that is not a message box, the cast gives null and the poll
        // waits for its next turn.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Text and icon are taken before the click, because the click ends the box's loop and the
        // box may be gone afterwards.
        texts << box->text();
        icons << box->icon();
        // Relies on the box having an OK button: button() returns null for one that is not there.
        box->button(QMessageBox::Ok)->click();
    }

    QTimer m_poll;
};

// The slider's thumb as its style places it.
class ProbeTrackBar : public TTrackBar {
public:
    using TTrackBar::TTrackBar;
    // Asks the style rather than assuming a size. The rectangle is in the slider's own coordinates
    // and follows the position, so it has to be asked for again after each change.
    QRect thumb() const
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    }
};

// A reading label as the panel sets one up.
TLabel *readingLabel(QWidget *parent)
{
    // Created with an empty caption and never given a size: the tests check what size the label
    // takes by itself. The parent owns it.
    auto *label = new TLabel(QString(), parent);
    QFont font(QStringLiteral("Arial Narrow"));
    font.setPixelSize(32);
    label->setFont(font);
    label->SetColor(clBtnHighlight);
    label->SetAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    label->SetMinWidth(90);
    label->move(24, 40);
    return label;
}

// These three enums travel through the test tables as int columns, hence the int(...) casts in the
// rows and the plain switches in the tests.
enum Gesture { Click, DoubleClick, ReleaseAway };
enum FocusBy { TabKey, BacktabKey, TabReason, OtherReason, MouseClick };
enum Thrown { Nothing, StdError, OwnException, NonStd };

} // namespace

// Qt Test runs each private slot as a test, with initTestCase first and cleanupTestCase last. A
// slot whose name ends in _data fills the table for its namesake, which then runs once per row.
// Apart from the application object, the tests share no member: each builds its own host or timer.
class TestWidgets : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void speedButtonMouse_data();
    void speedButtonMouse();
    void speedButtonDownFromCodeRaisesNoClick();
    void speedButtonTakesNoFocus();

    void shapeOutlineAndFill_data();
    void shapeOutlineAndFill();
    void shapeRepaintsOnBrushChange();

    void readingLabelEmptyIsOpaqueBox();
    void readingLabelGrowsToTheRight();
    void readingLabelCaptionCentredAtBottom();
    void captionLabelTransparentAndSizedToCaption_data();
    void captionLabelTransparentAndSizedToCaption();
    void labelDrawsAmpersand();

    void editFocusSelectsBeforeOnEnter_data();
    void editFocusSelectsBeforeOnEnter();
    void editSetText_data();
    void editSetText();
    void editReadOnly_data();
    void editReadOnly();
    void editKeyZeroKeepsCharacterOut_data();
    void editKeyZeroKeepsCharacterOut();
    void editClick_data();
    void editClick();
    void editDoubleClickAfterOwnHandling();

    void trackBarMinimumAtTopTicksRight();
    void trackBarKeys_data();
    void trackBarKeys();
    void trackBarDrag_data();
    void trackBarDrag();
    void trackBarAssignment_data();
    void trackBarAssignment();
    void shownFieldAndSliderRaiseNoChange();

    void toolButtonMouse_data();
    void toolButtonMouse();
    void toolButtonFaceUnchanged_data();
    void toolButtonFaceUnchanged();
    void toolButtonSunkenExactlyWhenDown();

    void progressBarAtStart();

    void timerTicksEveryInterval();
    void timerAssignmentDuringCountdown_data();
    void timerAssignmentDuringCountdown();
    void timerDisabledAssignmentOnlyRecords();
    void timerNoTicks_data();
    void timerNoTicks();
    void timerStopsAtOnce_data();
    void timerStopsAtOnce();
    void timerHandlerTimeDoesNotMoveTicks();
    void timerLateTickDeliveredOnce();
    void timerErrorShownAndTickingGoesOn();

    void handlerErrorShownAndNextEventHandled();
    void runEntry_data();
    void runEntry();

private:
    // Spans the whole run, from initTestCase to cleanupTestCase, so that the error display is in
    // place whenever a handler throws.
    std::unique_ptr<TApplication> m_application;
};

void TestWidgets::initTestCase()
{
    m_application = std::make_unique<TApplication>();
    Application->Initialize();
}

void TestWidgets::cleanupTestCase()
{
    // Released inside the run, while the QApplication that QTEST_MAIN sets up is still alive.
    m_application.reset();
}

// --- TSpeedButton ---------------------------------------------------------

void TestWidgets::speedButtonMouse_data()
{
    QTest::addColumn<int>("gesture");
    QTest::addColumn<bool>("downBefore");
    // The list holds Down() as read during each OnClick, so its length is also the expected number
    // of clicks.
    QTest::addColumn<QList<bool>>("downSeenByOnClick");

    QTest::newRow("click latches an up button down before OnClick")
        << int(Click) << false << QList<bool>{true};
    QTest::newRow("click releases a down button before OnClick")
        << int(Click) << true << QList<bool>{false};
    // From up, the first click latches the button and the second releases it: true, then false.
    QTest::newRow("double click is two clicks")
        << int(DoubleClick) << false << QList<bool>{true, false};
    QTest::newRow("release away from an up button does nothing")
        << int(ReleaseAway) << false << QList<bool>{};
    QTest::newRow("release away from a down button does nothing")
        << int(ReleaseAway) << true << QList<bool>{};
}

void TestWidgets::speedButtonMouse()
{
    QFETCH(int, gesture);
    QFETCH(bool, downBefore);
    QFETCH(QList<bool>, downSeenByOnClick);

    auto host = makeHost();
    auto *button = new TSpeedButton(QStringLiteral("Connect"), host.get());
    button->setGeometry(168, 16, 57, 22);
    // Set before OnClick is bound, so only the gesture can add to `seen`.
    button->SetDown(downBefore);
    QList<bool> seen;
    // QVERIFY returns from the function it stands in, here the lambda. A wrong sender is still
    // recorded as a failure, but the test body goes on.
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
        // The button receives the release too, since the press grabbed the mouse for it; it has to
        // notice by the position that the pointer has left.
        QTest::mousePress(window, Qt::LeftButton, {}, centreOf(button));
        QTest::mouseRelease(window, Qt::LeftButton, {}, awayFrom(button));
        break;
    }

    QCOMPARE(seen, downSeenByOnClick);
    // After clicks the state must be the one the last OnClick saw; without any it must be the
    // starting state. For the double click that is false.
    QCOMPARE(button->Down(), seen.isEmpty() ? downBefore : seen.last());
}

void TestWidgets::speedButtonDownFromCodeRaisesNoClick()
{
    auto host = makeHost();
    auto *button = new TSpeedButton(QStringLiteral("Connect"), host.get());
    button->setGeometry(168, 16, 57, 22);
    int clicks = 0;
    button->OnClick = [&](QObject *) { ++clicks; };
    QVERIFY(showActive(host.get()));
    // The raised look, kept as the reference for both comparisons below.
    const QImage up = onScreen(button);

    button->SetDown(true);
    QVERIFY(button->Down());
    // Down() changes at once, but the picture only after the event loop has run the repaint, so
    // the pixel checks retry.
    QTRY_VERIFY(onScreen(button) != up); // drawn pressed
    button->SetDown(false);
    QVERIFY(!button->Down());
    QTRY_COMPARE(onScreen(button), up);
    QCOMPARE(clicks, 0);
}

void TestWidgets::speedButtonTakesNoFocus()
{
    auto host = makeHost();
    auto *before = new QLineEdit(host.get());
    before->setGeometry(24, 16, 129, 21);
    // Created between the two fields, so it sits between them in the Tab chain and would catch the
    // Tab if it accepted one.
    auto *button = new TSpeedButton(QStringLiteral("Connect"), host.get());
    button->setGeometry(168, 16, 57, 22);
    auto *after = new QLineEdit(host.get());
    after->setGeometry(24, 60, 129, 21);
    QVERIFY(showActive(host.get()));
    before->setFocus(Qt::OtherFocusReason);

    QTest::keyClick(before, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), after); // the Tab chain passes it by
    clickAt(button);
    // Shows that the click did arrive; otherwise an unmoved focus would prove nothing.
    QVERIFY(button->Down());
    QCOMPARE(QApplication::focusWidget(), after); // a click leaves the focus where it was
}

// --- TShape ---------------------------------------------------------------

void TestWidgets::shapeOutlineAndFill_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("figure"); // where the outline lies

    // The side is the smaller dimension, 17, and the top is (24 - 17) / 2 = 3, so the odd pixel is
    // left below: three rows bare above, four below.
    QTest::newRow("LED circle 17 x 24: 17 px across, centred vertically")
        << int(TShape::Kind::Circle) << QSize(17, 24) << QRect(0, 3, 17, 17);
    QTest::newRow("circle in a wide box: centred horizontally")
        << int(TShape::Kind::Circle) << QSize(40, 20) << QRect(10, 0, 20, 20);
    QTest::newRow("light indicator round square 25 x 25")
        << int(TShape::Kind::RoundSquare) << QSize(25, 25) << QRect(0, 0, 25, 25);
    // The same rounding: (31 - 20) / 2 = 5 rows above the square and 6 below it.
    QTest::newRow("round square in a tall box: the smaller side, centred")
        << int(TShape::Kind::RoundSquare) << QSize(20, 31) << QRect(0, 5, 20, 20);
    QTest::newRow("rectangle fills the control")
        << int(TShape::Kind::Rectangle) << QSize(30, 20) << QRect(0, 0, 30, 20);
}

void TestWidgets::shapeOutlineAndFill()
{
    QFETCH(int, kind);
    QFETCH(QSize, size);
    QFETCH(QRect, figure);

    auto host = makeHost();
    auto *shape = new TShape(TShape::Kind(kind), clMaroon, host.get());
    shape->setGeometry(QRect(QPoint(240, 16), size));
    const QImage image = drawn(shape);
    // Written out as numbers, so the test also covers the conversion from clMaroon to a screen
    // colour.
    const QColor brush(128, 0, 0);
    const QColor pen(Qt::black);

    // For the 17 x 24 circle the centre is (8, 11), and each edge point below shares one
    // coordinate with it.
    const QPoint c = figure.center();
    QCOMPARE(pixel(image, c.x(), c.y()), brush);
    // The outline is one pixel wide: black on the edge, brush just inside.
    const QPoint edges[] = {{c.x(), figure.top()},
                            {c.x(), figure.bottom()},
                            {figure.left(), c.y()},
                            {figure.right(), c.y()}};
    for (const QPoint e : edges) {
        QCOMPARE(pixel(image, e.x(), e.y()), pen);
        // One pixel from the edge towards the centre: from (8, 3) the way is (0, 8) with length 8,
        // so the step is (0, 1) and the point is (8, 4). qMax keeps the divisor from being zero if
        // edge and centre coincide.
        const QPoint inside = e + (c - e) / qMax(1, (c - e).manhattanLength());
        QCOMPARE(pixel(image, inside.x(), inside.y()), brush);
    }
    // Nothing is painted outside the figure.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (!figure.contains(x, y))
                QVERIFY2(pixel(image, x, y) == HostColor,
                         qPrintable(QStringLiteral("painted at %1,%2").arg(x).arg(y)));
    // Rounded kinds leave the corners of their square bare; a rectangle does not.
    const QColor corner = pixel(image, figure.left(), figure.top());
    if (TShape::Kind(kind) == TShape::Kind::Rectangle)
        QCOMPARE(corner, pen);
    else
        QCOMPARE(corner, HostColor);
}

void TestWidgets::shapeRepaintsOnBrushChange()
{
    auto host = makeHost();
    auto *shape = new TShape(TShape::Kind::Circle, clMaroon, host.get());
    shape->setGeometry(240, 16, 17, 24);
    QVERIFY(showActive(host.get()));
    // (8, 11) is the centre of a 17-pixel circle placed 3 pixels down, well away from the outline.
    QTRY_COMPARE(pixel(onScreen(shape), 8, 11), QColor(128, 0, 0));

    shape->SetBrushColor(clLime);
    QCOMPARE(shape->BrushColor(), clLime);
    QTRY_COMPARE(pixel(onScreen(shape), 8, 11), QColor(0, 255, 0));
}

// --- TLabel ---------------------------------------------------------------

void TestWidgets::readingLabelEmptyIsOpaqueBox()
{
    auto host = makeHost();
    TLabel *label = readingLabel(host.get());
    const int line = QFontMetrics(label->font()).height();
    // The font may be replaced by another on the machine running the test. The log tells which one
    // was used, and the expectations are computed from its metrics instead of fixed numbers.
    qInfo("reading label height for \"Arial Narrow\" at 32 px (%s): %d px",
          qPrintable(QFontInfo(label->font()).family()), label->height());

    QCOMPARE(label->size(), QSize(90, line));
    const QImage image = drawn(label);
    // Each pixel has to be the label's own colour, so a label letting the parent show through
    // fails even at the right size.
    QCOMPARE(countPixels(image, ToQColor(clBtnHighlight)), 90 * line);
}

void TestWidgets::readingLabelGrowsToTheRight()
{
    auto host = makeHost();
    TLabel *label = readingLabel(host.get());
    const int line = label->height();
    const QString wide = QStringLiteral("-1234567.8\u00B0C");
    const int needed = QFontMetrics(label->font()).horizontalAdvance(wide);
    // Guards the test itself: with a font so narrow that the text fits in 90 pixels, nothing would
    // have to grow.
    QVERIFY(needed > 90);

    label->SetCaption(wide);
    // The left edge must hold although the text is centred; a label growing around its middle
    // would move to the left.
    QCOMPARE(label->pos(), QPoint(24, 40));
    QVERIFY2(label->width() >= needed, qPrintable(QString::number(label->width())));
    QCOMPARE(label->height(), line);

    label->SetCaption(QStringLiteral("100%"));
    // A short caption brings the width back to the minimum of 90, so a long reading leaves no wide
    // box behind.
    QCOMPARE(label->geometry(), QRect(24, 40, 90, line));
}

void TestWidgets::readingLabelCaptionCentredAtBottom()
{
    auto host = makeHost();
    TLabel *label = readingLabel(host.get());
    label->SetCaption(QStringLiteral("88"));
    const int line = label->height();
    // Twice as high as the caption needs, so the vertical placement shows.
    label->resize(90, 2 * line);

    const QRect ink = inkBox(drawn(label), ToQColor(clBtnHighlight));
    QVERIFY(!ink.isEmpty());
    // 45 is the middle of the 90-pixel box. Two pixels of tolerance allow for the uneven blank
    // space around the digits.
    QVERIFY2(qAbs(ink.center().x() - 45) <= 2, qPrintable(QString::number(ink.center().x())));
    // With a line of 36 the box is 72 high: text at the bottom occupies rows 36 to 71, while text
    // centred vertically would begin at row 18 and put its ink above the limit.
    QVERIFY2(ink.top() > line, qPrintable(QString::number(ink.top())));
}

void TestWidgets::captionLabelTransparentAndSizedToCaption_data()
{
    QTest::addColumn<QString>("caption");
    QTest::newRow("TRIM1") << QStringLiteral("TRIM1");
    QTest::newRow("BARGRAPH") << QStringLiteral("BARGRAPH");
    QTest::newRow("BT0") << QStringLiteral("BT0");
}

void TestWidgets::captionLabelTransparentAndSizedToCaption()
{
    QFETCH(QString, caption);
    auto host = makeHost();
    auto *label = new TLabel(caption, host.get());
    label->move(24, 24);
    // The label is given no font of its own, so it inherits the host's and these metrics apply to
    // it.
    const QFontMetrics metrics(host->font());

    QCOMPARE(label->size(), QSize(metrics.horizontalAdvance(caption), metrics.height()));
    const QImage image = drawn(label);
    QCOMPARE(pixel(image, 0, 0), HostColor);
    // Text covers the smaller part of its box. A label that filled its background would leave
    // hardly any pixel in the host's colour.
    QVERIFY(countPixels(image, HostColor) > image.width() * image.height() / 2);
    const QRect ink = inkBox(image, HostColor);
    QVERIFY(!ink.isEmpty());
    // right() is the last inked column, at most width - 1, so up to two bare columns may follow
    // the text.
    QVERIFY2(ink.right() >= image.width() - 3, "caption drawn in full, no space left over");
}

void TestWidgets::labelDrawsAmpersand()
{
    auto host = makeHost();
    auto *label = new TLabel(QStringLiteral("A&B"), host.get());
    const QFontMetrics metrics(host->font());

    QCOMPARE(label->width(), metrics.horizontalAdvance(QStringLiteral("A&B")));
    const QRect ink = inkBox(drawn(label), HostColor);
    // Qt commonly reads "&" as a shortcut mark and hides it. Ink wider than "AB" shows that the
    // character itself is drawn, and not merely allowed for in the label's width.
    QVERIFY2(ink.width() > metrics.horizontalAdvance(QStringLiteral("AB")),
             qPrintable(QString::number(ink.width())));
}

// --- TEdit ----------------------------------------------------------------

void TestWidgets::editFocusSelectsBeforeOnEnter_data()
{
    QTest::addColumn<int>("by");
    // The selection as read while OnEnter runs, which fixes the order: an OnEnter raised before
    // the select-all would record an empty string.
    QTest::addColumn<QString>("selectedInOnEnter");

    QTest::newRow("Tab selects all, then OnEnter") << int(TabKey) << QStringLiteral("1234");
    QTest::newRow("Backtab selects all, then OnEnter") << int(BacktabKey) << QStringLiteral("1234");
    QTest::newRow("setFocus by Tab reason") << int(TabReason) << QStringLiteral("1234");
    QTest::newRow("setFocus by other reason") << int(OtherReason) << QStringLiteral("1234");
    QTest::newRow("mouse click: OnEnter without selection") << int(MouseClick) << QString();
}

void TestWidgets::editFocusSelectsBeforeOnEnter()
{
    QFETCH(int, by);
    QFETCH(QString, selectedInOnEnter);

    auto host = makeHost();
    auto *before = new QLineEdit(host.get());
    before->setGeometry(24, 16, 129, 21);
    auto *edit = new TEdit(QStringLiteral("1234"), host.get());
    edit->setGeometry(24, 60, 129, 21);
    // The field under test is created between two plain ones, so Tab from the first and Backtab
    // from the last both lead into it.
    auto *after = new QLineEdit(host.get());
    after->setGeometry(24, 104, 129, 21);
    QStringList seen;
    edit->OnEnter = [&](QObject *sender) {
        QVERIFY(sender == edit);
        seen << edit->selectedText();
    };
    QVERIFY(showActive(host.get()));
    (by == BacktabKey ? after : before)->setFocus(Qt::OtherFocusReason);

    switch (by) {
    case TabKey:
        QTest::keyClick(before, Qt::Key_Tab);
        break;
    case BacktabKey:
        // Shift goes with Backtab, as it does when the key is pressed on a keyboard.
        QTest::keyClick(after, Qt::Key_Backtab, Qt::ShiftModifier);
        break;
    case TabReason:
        edit->setFocus(Qt::TabFocusReason);
        break;
    case OtherReason:
        edit->setFocus(Qt::OtherFocusReason);
        break;
    case MouseClick:
        clickAt(edit);
        break;
    }

    QVERIFY(edit->hasFocus());
    // A list of exactly one entry, so a second OnEnter for the same focus change fails as well.
    QCOMPARE(seen, QStringList{selectedInOnEnter});
}

void TestWidgets::editSetText_data()
{
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("assigned");
    // One entry per OnChange, with the text as it stood during the call; an empty list means that
    // no call is expected.
    QTest::addColumn<QStringList>("textsSeenByOnChange");

    QTest::newRow("different text: OnChange within SetText")
        << QStringLiteral("1234") << QStringLiteral("2345") << QStringList{"2345"};
    QTest::newRow("text differing in case only is different")
        << QStringLiteral("ABCD") << QStringLiteral("abcD") << QStringList{"abcD"};
    QTest::newRow("same text: nothing happens")
        << QStringLiteral("1234") << QStringLiteral("1234") << QStringList{};
}

void TestWidgets::editSetText()
{
    QFETCH(QString, initial);
    QFETCH(QString, assigned);
    QFETCH(QStringList, textsSeenByOnChange);

    auto host = makeHost();
    auto *edit = new TEdit(initial, host.get());
    edit->setGeometry(24, 60, 129, 21);
    QVERIFY(showActive(host.get()));
    edit->setFocus();
    // Caret position 1 is neither the start nor the end, so an assignment that resets the caret
    // gives itself away.
    edit->SetSelStart(1);
    QStringList seen;
    edit->OnChange = [&](QObject *) { seen << edit->Text(); };

    edit->SetText(assigned);
    // No event has been processed since SetText, so what is recorded here was raised inside the
    // call. The comparison is repeated after processEvents to catch a second, queued notification.
    QCOMPARE(seen, textsSeenByOnChange); // before any event is processed
    QCOMPARE(edit->Text(), assigned);
    if (seen.isEmpty())
        QCOMPARE(edit->cursorPosition(), 1); // the caret stays where it was
    QCoreApplication::processEvents();
    QCOMPARE(seen, textsSeenByOnChange);
}

void TestWidgets::editReadOnly_data()
{
    QTest::addColumn<int>("key"); // 0: an input method commits `text`
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text"); // as the X11 platform delivers it
    // The characters handed to OnKeyPress, in order; empty means that it is not called.
    QTest::addColumn<QString>("keysSeen");

    const int none = Qt::NoModifier;
    const int ctrl = Qt::ControlModifier;
    const int shift = Qt::ShiftModifier;
    const QString nothing;
    const auto str = [](const char *utf8) { return QString::fromUtf8(utf8); };
    QTest::newRow("letter") << int(Qt::Key_A) << none << str("a") << str("a");
    QTest::newRow("digit") << int(Qt::Key_7) << none << str("7") << str("7");
    QTest::newRow("space") << int(Qt::Key_Space) << none << str(" ") << str(" ");
    QTest::newRow("minus") << int(Qt::Key_Minus) << none << str("-") << str("-");
    QTest::newRow("Backspace: character 8")
        << int(Qt::Key_Backspace) << none << str("\b") << str("\b");
    // The platform attaches character 127 to Delete, but the handler must not see it, unlike
    // Backspace's character 8.
    QTest::newRow("Delete: no character") << int(Qt::Key_Delete) << none << str("\x7f") << nothing;
    QTest::newRow("Shift+Delete cuts nothing")
        << int(Qt::Key_Delete) << shift << str("\x7f") << nothing;
    // Ctrl with a letter gives the letter's place in the alphabet: X is the 24th, hence 0x18. The
    // handler sees that character although the command itself has no effect.
    QTest::newRow("Ctrl+X cuts nothing") << int(Qt::Key_X) << ctrl << str("\x18") << str("\x18");
    QTest::newRow("Ctrl+V pastes nothing") << int(Qt::Key_V) << ctrl << str("\x16") << str("\x16");
    QTest::newRow("Shift+Insert pastes nothing")
        << int(Qt::Key_Insert) << shift << nothing << nothing;
    QTest::newRow("Ctrl+Z undoes nothing") << int(Qt::Key_Z) << ctrl << str("\x1a") << str("\x1a");
    QTest::newRow("Ctrl+K deletes nothing") << int(Qt::Key_K) << ctrl << str("\x0b") << str("\x0b");
    // The handler takes a single char, so the accented letter arrives as its Latin-1 byte, 0xE9,
    // and is turned back with fromLatin1.
    QTest::newRow("input method commit") << 0 << none << str("\u00e9") << str("\u00e9");
    QTest::newRow("Left: no character") << int(Qt::Key_Left) << none << nothing << nothing;
    QTest::newRow("Right: no character") << int(Qt::Key_Right) << none << nothing << nothing;
    QTest::newRow("Up: no character") << int(Qt::Key_Up) << none << nothing << nothing;
    QTest::newRow("Down: no character") << int(Qt::Key_Down) << none << nothing << nothing;
    QTest::newRow("Home: no character") << int(Qt::Key_Home) << none << nothing << nothing;
    QTest::newRow("End: no character") << int(Qt::Key_End) << none << nothing << nothing;
}

// A read-only field keeps its text whatever the user does, while OnKeyPress
// sees every typed character.
void TestWidgets::editReadOnly()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(QString, keysSeen);

    auto host = makeHost();
    auto *field = new TEdit(QStringLiteral("1234"), host.get());
    field->setGeometry(240, 40, 121, 55);
    QVERIFY(showActive(host.get()));
    field->setFocus();
    // With the caret after the fourth character the typed 9 lands at the end, giving 12349. It is
    // typed before the field becomes read-only; without it, the Ctrl+Z row would have nothing to
    // undo and could not fail.
    field->SetSelStart(4);
    QTest::keyClick(field, Qt::Key_9); // an edit to undo
    QCOMPARE(field->Text(), QStringLiteral("12349"));
    field->SetReadOnly(true);
    // Serves both directions: a paste would bring "zz" into the field, and a cut would replace it
    // on the clipboard by the selected text.
    QApplication::clipboard()->setText(QStringLiteral("zz"));
    field->selectAll(); // whatever is selected, nothing is edited
    QString seen;
    // Bound only now, so the 9 typed during the preparation is not in `seen`.
    field->OnKeyPress = [&](QObject *sender, char &k) {
        QVERIFY(sender == field);
        seen += QChar::fromLatin1(k);
    };

    if (key == 0) {
        // An input method delivers its text without any key event, so this row sends the commit
        // straight to the field.
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QApplication::sendEvent(field, &commit);
    } else {
        // Passes the text explicitly, since what a key carries on the platform is part of the row.
        QTest::sendKeyEvent(QTest::Click, field, Qt::Key(key), text,
                            Qt::KeyboardModifiers(modifiers));
    }

    QCOMPARE(seen, keysSeen);
    QCOMPARE(field->Text(), QStringLiteral("12349"));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("zz"));
}

void TestWidgets::editKeyZeroKeepsCharacterOut_data()
{
    QTest::addColumn<bool>("swallow");
    QTest::addColumn<QString>("text");
    QTest::newRow("key left alone goes on to the field") << false << QStringLiteral("1234x");
    QTest::newRow("key set to 0 never reaches the field") << true << QStringLiteral("1234");
}

void TestWidgets::editKeyZeroKeepsCharacterOut()
{
    QFETCH(bool, swallow);
    QFETCH(QString, text);

    auto host = makeHost();
    auto *field = new TEdit(QStringLiteral("1234"), host.get());
    field->setGeometry(24, 16, 129, 21);
    QVERIFY(showActive(host.get()));
    field->setFocus();
    field->SetSelStart(4);
    // The key comes by reference: writing 0 to it swallows the character, and leaving it alone
    // lets the field insert it.
    field->OnKeyPress = [&](QObject *, char &key) {
        if (swallow)
            key = 0;
    };

    QTest::keyClick(field, Qt::Key_X);
    QCOMPARE(field->Text(), text);
}

void TestWidgets::editClick_data()
{
    QTest::addColumn<bool>("releaseOver");
    QTest::addColumn<int>("clicks");
    QTest::newRow("release over the field: OnClick") << true << 1;
    QTest::newRow("release away from the field: nothing") << false << 0;
}

void TestWidgets::editClick()
{
    QFETCH(bool, releaseOver);
    QFETCH(int, clicks);

    auto host = makeHost();
    auto *field = new TEdit(QStringLiteral("1234"), host.get());
    field->setGeometry(240, 40, 121, 55);
    field->SetReadOnly(true);
    int seen = 0;
    field->OnClick = [&](QObject *sender) {
        QVERIFY(sender == field);
        ++seen;
    };
    QVERIFY(showActive(host.get()));

    QTest::mousePress(windowOf(field), Qt::LeftButton, {}, centreOf(field));
    // The press alone raises nothing; the click is decided on release.
    QCOMPARE(seen, 0);
    QTest::mouseRelease(windowOf(field), Qt::LeftButton, {},
                        releaseOver ? centreOf(field) : awayFrom(field));
    QCOMPARE(seen, clicks);
}

void TestWidgets::editDoubleClickAfterOwnHandling()
{
    auto host = makeHost();
    auto *field = new TEdit(QStringLiteral("abcd"), host.get());
    field->setGeometry(24, 16, 129, 21);
    QStringList selectedInOnDblClick;
    // Reads the selection at the moment of the call. Raised before the field's own double-click
    // handling, it would find no word selected.
    field->OnDblClick = [&](QObject *sender) {
        QVERIFY(sender == field);
        selectedInOnDblClick << field->selectedText();
    };
    QVERIFY(showActive(host.get()));

    // On the text, so the field's own handling selects the word.
    const int x = field->fontMetrics().horizontalAdvance(QStringLiteral("ab")) + 4;
    QTest::mouseDClick(windowOf(field), Qt::LeftButton, {},
                       inWindow(field, QPoint(x, field->height() / 2)));
    QCOMPARE(selectedInOnDblClick, QStringList{"abcd"});
}

// --- TTrackBar ------------------------------------------------------------

void TestWidgets::trackBarMinimumAtTopTicksRight()
{
    auto host = makeHost();
    auto *bar = new ProbeTrackBar(0, 10, 10, host.get());
    bar->setGeometry(384, 24, 45, 89);
    QCOMPARE(bar->Position(), 10);

    // At a height of 89 the limits are 89 * 3 / 4 = 66 and 89 / 4 = 22: the thumb's centre lies
    // below the first at position 10 and above the second at 0. A plain vertical QSlider has its
    // minimum at the bottom.
    QVERIFY2(bar->thumb().center().y() > bar->height() * 3 / 4, "maximum at the bottom");
    bar->SetPosition(0);
    QVERIFY2(bar->thumb().center().y() < bar->height() / 4, "minimum at the top");

    // Tick marks: one per whole position, drawn right of the thumb's column
    // and nowhere left of it.
    const QImage image = drawn(bar);
    const QRect thumb = bar->thumb();
    // The top right corner is taken as free of marks and stands for the background.
    const QColor background = pixel(image, image.width() - 1, 0);
    // Counts runs of rows that hold ink between fromX and toX, toX excluded. A mark several rows
    // thick counts once: ink in rows 3, 4 and 10 makes two marks.
    auto marksIn = [&](int fromX, int toX) {
        int rows = 0;
        bool inMark = false;
        for (int y = 0; y < image.height(); ++y) {
            bool ink = false;
            for (int x = fromX; x < toX; ++x)
                ink = ink || pixel(image, x, y) != background;
            rows += ink && !inMark;
            inMark = ink;
        }
        return rows;
    };
    // Positions 0 to 10, both ends included, make 11 marks. Counting starts just past the thumb's
    // right edge so that the thumb is not taken for one.
    QCOMPARE(marksIn(thumb.right() + 1, image.width()), 11);
    QCOMPARE(marksIn(0, thumb.left()), 0);
}

void TestWidgets::trackBarKeys_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("position");

    QTest::newRow("Down adds one") << 5 << int(Qt::Key_Down) << 6;
    QTest::newRow("Up takes one") << 5 << int(Qt::Key_Up) << 4;
    QTest::newRow("PageDown adds two") << 5 << int(Qt::Key_PageDown) << 7;
    QTest::newRow("PageUp takes two") << 5 << int(Qt::Key_PageUp) << 3;
    // 9 + 2 would be 11, so the step is cut to the maximum.
    QTest::newRow("PageDown near the maximum stops there") << 9 << int(Qt::Key_PageDown) << 10;
    // A key at a limit moves nothing, yet counts as a movement.
    QTest::newRow("Down at the maximum") << 10 << int(Qt::Key_Down) << 10;
    QTest::newRow("Up at the minimum") << 0 << int(Qt::Key_Up) << 0;
}

void TestWidgets::trackBarKeys()
{
    QFETCH(int, start);
    QFETCH(int, key);
    QFETCH(int, position);

    auto host = makeHost();
    auto *bar = new TTrackBar(0, 10, 10, host.get());
    bar->setGeometry(384, 24, 45, 89);
    // Placed before OnChange is bound; otherwise the starting position would be recorded as a
    // change.
    bar->SetPosition(start);
    QList<int> seen;
    bar->OnChange = [&](QObject *sender) {
        QVERIFY(sender == bar);
        seen << bar->Position();
    };
    QVERIFY(showActive(host.get()));
    bar->setFocus(Qt::TabFocusReason);

    QTest::keyClick(bar, Qt::Key(key));
    // Exactly one OnChange per key, with the new position already in effect. At a limit the list
    // still has its one entry, unlike an assignment of the same position, which stays silent.
    QCOMPARE(seen, QList<int>{position});
    QCOMPARE(bar->Position(), position);
}

void TestWidgets::trackBarDrag_data()
{
    // -1 is no coordinate but stands for releasing where the press was made.
    QTest::addColumn<int>("toY"); // where the thumb is released, in the slider
    QTest::addColumn<int>("position");
    QTest::newRow("drag to the top") << 0 << 0;
    QTest::newRow("drag ending where it began") << -1 << 10;
}

void TestWidgets::trackBarDrag()
{
    QFETCH(int, toY);
    QFETCH(int, position);

    auto host = makeHost();
    auto *bar = new ProbeTrackBar(0, 10, 10, host.get());
    bar->setGeometry(384, 24, 45, 89);
    QList<int> seen;
    bar->OnChange = [&](QObject *) { seen << bar->Position(); };
    QVERIFY(showActive(host.get()));

    QWindow *window = windowOf(bar);
    // Taken from the thumb's actual place, so the press grabs the thumb and not the groove beside
    // it.
    const QPoint from = inWindow(bar, bar->thumb().center());
    const QPoint to = toY < 0 ? from : inWindow(bar, QPoint(bar->thumb().center().x(), toY));
    QTest::mousePress(window, Qt::LeftButton, {}, from);
    // A stop halfway makes it a drag with movement in between, not a single jump. When start and
    // end are the same, both moves stay on the spot.
    QTest::mouseMove(window, (from + to) / 2);
    QTest::mouseMove(window, to);
    // How many changes the drag itself raised is left open, as it depends on the positions passed.
    // Only the one added by the release is counted exactly.
    const qsizetype whileDragging = seen.size();
    QTest::mouseRelease(window, Qt::LeftButton, {}, to);

    QCOMPARE(bar->Position(), position);
    QCOMPARE(seen.size(), whileDragging + 1); // the end of the drag is one more
    QCOMPARE(seen.last(), position);
    // The thumb never left position 10, so the release accounts for the whole list.
    if (position == 10)
        QCOMPARE(seen, QList<int>{10});
}

void TestWidgets::trackBarAssignment_data()
{
    QTest::addColumn<int>("assigned");
    QTest::addColumn<QList<int>>("positionsSeen");
    QTest::newRow("different position: OnChange within the assignment") << 4 << QList<int>{4};
    QTest::newRow("same position: nothing") << 10 << QList<int>{};
}

void TestWidgets::trackBarAssignment()
{
    QFETCH(int, assigned);
    QFETCH(QList<int>, positionsSeen);

    auto host = makeHost();
    auto *bar = new TTrackBar(0, 10, 10, host.get());
    QList<int> seen;
    bar->OnChange = [&](QObject *) { seen << bar->Position(); };

    // The bar is never shown and no events run, so the recorded change must come from within
    // SetPosition.
    bar->SetPosition(assigned);
    QCOMPARE(seen, positionsSeen);
}

// The panel binds its handlers once the controls exist; showing the window
// and giving the focus must not raise a change of its own.
void TestWidgets::shownFieldAndSliderRaiseNoChange()
{
    auto host = makeHost();
    auto *field = new TEdit(QStringLiteral("1234"), host.get());
    field->setGeometry(240, 40, 121, 55);
    field->SetReadOnly(true);
    auto *bar = new TTrackBar(0, 10, 10, host.get());
    bar->setGeometry(384, 24, 45, 89);
    int changes = 0;
    // Both handlers are bound before the window is shown, so a change raised by showing, focusing
    // or selecting is counted.
    field->OnChange = [&](QObject *) { ++changes; };
    bar->OnChange = [&](QObject *) { ++changes; };

    QVERIFY(showActive(host.get()));
    bar->setFocus(Qt::TabFocusReason);
    field->setFocus(Qt::TabFocusReason);
    // Leaves time for anything queued by the show and the two focus changes to be delivered before
    // the count is read.
    QTest::qWait(50);
    QCOMPARE(changes, 0);
    QCOMPARE(field->Text(), QStringLiteral("1234"));
    QCOMPARE(bar->Position(), 10);
}

// --- TToolBar, TToolButton ------------------------------------------------

namespace {

// A row of eight key buttons showing one image, as the panel's keypad, beside
// a field that holds the focus.
struct KeyPad {
    // Members are initialised in the order of their declaration, and the field and the bar take
    // this pointer as parent, so the host has to stay first.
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
        // The first image added gets index 0, which is the one each button asks for below.
        images.Add(face);
        bar->setGeometry(184, 145, 265, 43);
        bar->SetColor(clBtnFace);
        for (int k = 0; k < 8; ++k) {
            // The keys stand 32 pixels apart, from x = 0 to x = 224, with names counting from 1.
            TToolButton *b = bar->AddButton(QStringLiteral("BT%1").arg(k + 1), 32 * k, 2);
            b->SetEnabled(enabled);
            b->SetImage(images, 0);
        }
        // The third key, BT3. It has neighbours on both sides, and the next one serves as the
        // unchanged reference.
        button = bar->Buttons(2);
    }
};

} // namespace

void TestWidgets::toolButtonMouse_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::newRow("disabled: a click goes nowhere") << false;
    QTest::newRow("enabled: a click toggles it") << true;
}

void TestWidgets::toolButtonMouse()
{
    QFETCH(bool, enabled);

    KeyPad pad(enabled);
    QVERIFY(showActive(pad.host.get()));
    pad.field->setFocus();
    int clicks = 0;
    // Listens to Qt's own signal, so a click that reaches a disabled key would be counted even if
    // its state stayed the same.
    QObject::connect(pad.button, &QAbstractButton::clicked, pad.button, [&] { ++clicks; });

    clickAt(pad.button);
    QCOMPARE(clicks, enabled ? 1 : 0);
    // The key starts up, so one click leaves it down when enabled and up when not: the expected
    // state equals `enabled`.
    QCOMPARE(pad.button->Down(), enabled);
    QCOMPARE(QApplication::focusWidget(), pad.field);

    // Neither the click nor the Tab chain may move the focus onto a key.
    QTest::keyClick(pad.field, Qt::Key_Tab);
    QVERIFY(!pad.button->hasFocus());
}

void TestWidgets::toolButtonFaceUnchanged_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("down");
    QTest::newRow("disabled, up") << false << false;
    // Sunken keys are included because a face that shifts when pressed must not lose pixels at the
    // edge.
    QTest::newRow("disabled, down") << false << true;
    QTest::newRow("enabled, up") << true << false;
}

void TestWidgets::toolButtonFaceUnchanged()
{
    QFETCH(bool, enabled);
    QFETCH(bool, down);

    KeyPad pad(enabled);
    pad.button->SetDown(down);
    // The whole 25 x 25 image in its own colour: neither greyed nor scaled.
    QCOMPARE(countPixels(pad.button->grab().toImage(), KeyFaceColor), 25 * 25);
}

void TestWidgets::toolButtonSunkenExactlyWhenDown()
{
    KeyPad pad(false);
    QVERIFY(showActive(pad.host.get()));
    // Lets the first painting finish, so the reference image does not show a half-drawn window.
    QTest::qWait(20);
    const QImage up = onScreen(pad.button);
    // The two keys have different names, so equal pictures also mean that no name is painted on
    // them.
    QCOMPARE(onScreen(pad.bar->Buttons(3)), up); // all raised alike

    // The keys are disabled in this test: the sunken look has to follow the state set by code, not
    // the mouse.
    pad.button->SetDown(true);
    QTRY_VERIFY(onScreen(pad.button) != up);
    QCOMPARE(onScreen(pad.bar->Buttons(3)), up);
    pad.button->SetDown(false);
    QTRY_COMPARE(onScreen(pad.button), up);
}

// --- TProgressBar ---------------------------------------------------------

void TestWidgets::progressBarAtStart()
{
    auto host = makeHost();
    auto *bar = new TProgressBar(host.get());
    bar->setGeometry(24, 80, 89, 17);

    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->Position(), 0);
    QCOMPARE(bar->orientation(), Qt::Horizontal);
    // No text: the empty bar's inside is one colour.
    const QImage empty = bar->grab().toImage();
    // Three pixels on each side leave out the frame: of 89 x 17, an area of 83 x 11 remains.
    const QRect inside = QRect(QPoint(0, 0), empty.size()).adjusted(3, 3, -3, -3);
    // The sample comes from the top row of the inside, and all 83 * 11 = 913 pixels must equal it;
    // a percentage text would break the count.
    QCOMPARE(countPixels(empty.copy(inside), pixel(empty, inside.center().x(), inside.top())),
             inside.width() * inside.height());

    // Half full: the fill covers about the left half, in one piece.
    bar->SetPosition(50);
    const QImage half = bar->grab().toImage();
    const int y = half.height() / 2;
    const QColor fill = pixel(half, inside.left() + 2, y);
    // If the colour at the left end were the same as in the empty bar, the run measured below
    // would not be the fill.
    QVERIFY(fill != pixel(empty, inside.left() + 2, y));
    int run = 0;
    // Follows the fill from x = 5 until the colour changes. A bar drawn in separate blocks would
    // stop at the first gap and fall short.
    while (inside.left() + 2 + run < half.width() &&
           pixel(half, inside.left() + 2 + run, y) == fill)
        ++run;
    // The end of the run must lie within 5 pixels of the middle, 89 / 2 = 44, which leaves room
    // for the style's frame.
    QVERIFY2(qAbs(inside.left() + 2 + run - half.width() / 2) <= 5,
             qPrintable(QString::number(run)));
}

// --- TTimer ---------------------------------------------------------------

namespace {

// A timer whose ticks are timed from `clock`.
struct TimedTimer {
    explicit TimedTimer(int interval) : timer(nullptr, interval)
    {
        // The handler holds a pointer to this object, so the object must stay where it was built.
        // The time is noted before onTick runs, so a tick is recorded even if onTick throws, and
        // onTick can read its own number from ticks.size().
        timer.OnTimer = [this](QObject *sender) {
            if (sender == &timer)
                ticks << clock.elapsed();
            if (onTick)
                onTick();
        };
        clock.start();
    }
    // The mean over several periods, so that one late tick weighs little: ticks at 100, 210 and
    // 300 give (300 - 100) / 2 = 100. Both ticks must have been recorded, and `to` must be greater
    // than `from`.
    qint64 meanPeriod(int from, int to) const
    {
        return (ticks.at(to) - ticks.at(from)) / (to - from);
    }

    QElapsedTimer clock;
    TTimer timer;
    QList<qint64> ticks;
    std::function<void()> onTick;
};

} // namespace

void TestWidgets::timerTicksEveryInterval()
{
    TimedTimer t(100);
    t.timer.SetEnabled(true);
    // Zero is set at the enabling, so the first entry is the length of the first countdown.
    t.clock.restart();
    // Six ticks enclose the five periods averaged below.
    QTRY_VERIFY_WITH_TIMEOUT(t.ticks.size() >= 6, 5000);
    t.timer.SetEnabled(false);

    // The first tick comes one full interval after enabling, not at once. The lower bound of 95
    // allows for a slightly early timer, the wide upper one for a busy machine.
    QVERIFY2(t.ticks.first() >= 95 && t.ticks.first() <= 250,
             qPrintable(QString::number(t.ticks.first())));
    const qint64 period = t.meanPeriod(0, 5);
    QVERIFY2(period >= 95 && period <= 160, qPrintable(QString::number(period)));
}

void TestWidgets::timerAssignmentDuringCountdown_data()
{
    QTest::addColumn<int>("assigned"); // 0: Enabled set true again
    QTest::addColumn<bool>("restarts");

    // Interval 400 from the start; the assignment comes at about 200 ms.
    QTest::newRow("same Interval: the countdown goes on") << 400 << false;
    QTest::newRow("Enabled true again: the countdown goes on") << 0 << false;
    QTest::newRow("different Interval: one new interval after the assignment") << 600 << true;
}

void TestWidgets::timerAssignmentDuringCountdown()
{
    QFETCH(int, assigned);
    QFETCH(bool, restarts);

    TimedTimer t(400);
    t.timer.SetEnabled(true);
    t.clock.restart();
    QTest::qWait(200);
    // Measured, not assumed to be 200, because the wait may take longer.
    const qint64 at = t.clock.elapsed();
    if (assigned == 0)
        t.timer.SetEnabled(true);
    else
        t.timer.SetInterval(assigned);
    QTRY_VERIFY_WITH_TIMEOUT(!t.ticks.isEmpty(), 3000);
    t.timer.SetEnabled(false);

    // The windows keep the two outcomes apart. A countdown that goes on ends near 400, while one
    // started again at 200 would end near 600, past the limit of 560. With the new interval of
    // 600, the tick must come that long after the assignment.
    const qint64 first = t.ticks.first();
    if (restarts)
        QVERIFY2(first - at >= 590 && first - at <= 900, qPrintable(QString::number(first - at)));
    else
        QVERIFY2(first >= 395 && first <= 560, qPrintable(QString::number(first)));
}

void TestWidgets::timerDisabledAssignmentOnlyRecords()
{
    TimedTimer t(500);
    t.timer.SetInterval(100);
    QCOMPARE(t.timer.Interval(), 100);
    // Three times the new interval: had the assignment started the timer, ticks would be there by
    // now.
    QTest::qWait(300);
    QVERIFY(t.ticks.isEmpty());

    t.clock.restart();
    t.timer.SetEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(!t.ticks.isEmpty(), 3000);
    t.timer.SetEnabled(false);
    // The limit of 300 also rules out the interval of 500 given at construction.
    QVERIFY2(t.ticks.first() >= 95 && t.ticks.first() <= 300,
             qPrintable(QString::number(t.ticks.first())));
}

void TestWidgets::timerNoTicks_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<bool>("enabled");
    // A plain QTimer with interval 0 fires whenever the event loop is idle; here 0 means no ticks
    // at all, even when enabled.
    QTest::newRow("Interval 0, enabled") << 0 << true;
    QTest::newRow("Interval 50, never enabled") << 50 << false;
}

void TestWidgets::timerNoTicks()
{
    QFETCH(int, interval);
    QFETCH(bool, enabled);

    TimedTimer t(interval);
    t.timer.SetEnabled(enabled);
    QTest::qWait(300);
    QCOMPARE(t.ticks.size(), 0);
}

void TestWidgets::timerStopsAtOnce_data()
{
    QTest::addColumn<bool>("fromHandler");
    QTest::newRow("disabled while a tick is due") << false;
    QTest::newRow("disabled by its own handler") << true;
}

void TestWidgets::timerStopsAtOnce()
{
    QFETCH(bool, fromHandler);

    TimedTimer t(50);
    if (fromHandler)
        t.onTick = [&] { t.timer.SetEnabled(false); };
    t.timer.SetEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(!t.ticks.isEmpty(), 3000);
    if (!fromHandler) {
        // Sleeping blocks the event loop, so the tick falls due without being delivered. 130 ms is
        // more than two intervals of 50.
        QThread::msleep(130); // the next tick falls due meanwhile
        t.timer.SetEnabled(false);
    }
    const qsizetype ticks = t.ticks.size();
    QTest::qWait(300);
    // The overdue tick must be dropped by the disabling, not delivered afterwards.
    QCOMPARE(t.ticks.size(), ticks);
    QVERIFY(!t.timer.Enabled());
}

void TestWidgets::timerHandlerTimeDoesNotMoveTicks()
{
    TimedTimer t(300);
    t.onTick = [] { QThread::msleep(150); };
    t.timer.SetEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(t.ticks.size() >= 6, 10000);
    t.timer.SetEnabled(false);

    // With 150 ms spent in the handler, a countdown begun only after it would give 300 + 150 =
    // 450, well outside the bounds.
    const qint64 period = t.meanPeriod(0, 5);
    QVERIFY2(period >= 270 && period <= 360, qPrintable(QString::number(period)));
}

void TestWidgets::timerLateTickDeliveredOnce()
{
    TimedTimer t(100);
    t.timer.SetEnabled(true);
    QThread::msleep(330); // three ticks fall due while the thread is busy
    // The loop runs until about 370 ms, short of the tick due at 400. The ticks due at 100, 200
    // and 300 must have shrunk to one.
    QTest::qWait(40);
    QCOMPARE(t.ticks.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(t.ticks.size() >= 3, 3000); // and it goes on
    t.timer.SetEnabled(false);
}

void TestWidgets::timerErrorShownAndTickingGoesOn()
{
    // Has to exist before the first tick: the box would otherwise wait for a user and stop the
    // test.
    BoxCloser boxes;
    TimedTimer t(100);
    t.onTick = [&] {
        // Only the first tick throws. Its time is already in the list, so the size is 1 at that
        // point.
        if (t.ticks.size() == 1)
            throw std::runtime_error("tick failed");
    };
    t.timer.SetEnabled(true);
    // Three ticks show that the error neither left the event loop nor stopped the timer.
    QTRY_VERIFY_WITH_TIMEOUT(t.ticks.size() >= 3, 5000);
    t.timer.SetEnabled(false);

    QCOMPARE(boxes.texts, QStringList{"tick failed"});
    QCOMPARE(boxes.icons, QList<QMessageBox::Icon>{QMessageBox::Critical});
}

// --- TApplication ---------------------------------------------------------

void TestWidgets::handlerErrorShownAndNextEventHandled()
{
    BoxCloser boxes;
    auto host = makeHost();
    auto *button = new TSpeedButton(QStringLiteral("Connect"), host.get());
    button->setGeometry(168, 16, 57, 22);
    QList<bool> seen;
    button->OnClick = [&](QObject *) {
        // Noted before the throw, so the failing click is on record as well.
        seen << button->Down();
        if (seen.size() == 1)
            throw std::runtime_error("click failed");
    };
    QVERIFY(showActive(host.get()));

    clickAt(button);
    // Checked right after the click returns: the box has been shown and closed by then.
    QCOMPARE(boxes.texts, QStringList{"click failed"});
    QCOMPARE(boxes.icons, QList<QMessageBox::Icon>{QMessageBox::Critical});
    clickAt(button);
    // The second click releases the button, so the latching done by the failed click was kept.
    QCOMPARE(seen, (QList<bool>{true, false}));
    QCOMPARE(boxes.texts.size(), 1);
}

void TestWidgets::runEntry_data()
{
    QTest::addColumn<int>("thrown");
    QTest::addColumn<QStringList>("boxTexts");

    QTest::newRow("nothing thrown: no box") << int(Nothing) << QStringList{};
    QTest::newRow("std::runtime_error: its message") << int(StdError) << QStringList{"boom"};
    QTest::newRow("Exception: its message") << int(OwnException) << QStringList{"lost"};
    // A list with one empty string: a box does appear, with no text. That differs from the empty
    // list of the first row, where none does.
    QTest::newRow("not a std::exception: an empty box") << int(NonStd) << QStringList{""};
}

void TestWidgets::runEntry()
{
    QFETCH(int, thrown);
    QFETCH(QStringList, boxTexts);

    BoxCloser boxes;
    // The callable throws according to the row, and RunEntry has to turn the exception into a box
    // instead of letting it through to the test.
    const int result = RunEntry([thrown] {
        switch (thrown) {
        case StdError:
            throw std::runtime_error("boom");
        case OwnException:
            throw Exception("lost");
        case NonStd:
            throw 42;
        default:
            break;
        }
    });
    // The result is 0 for each row, with or without an exception.
    QCOMPARE(result, 0);
    QCOMPARE(boxes.texts, boxTexts);
}

// Supplies main() with a QApplication and runs the slots. The class is defined in a source file,
// not a header, so the code moc generates for it is included below, after the definition.
QTEST_MAIN(TestWidgets)
#include "tst_widgets.moc"
