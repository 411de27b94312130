// The vertical slider: orientation, keys, drags, assignments.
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

// Exercises a slider with positions 0 to 10, where 0 is at the top and 10, the starting position,
// at the bottom. Each test puts the bar on a host window and moves it by key, mouse, assignment or
// accessible value. Most of the checks compare the final position and the list of positions an
// OnChange handler saw, so a missing or extra notification fails as well. The accessible value
// runs the other way, as 10 minus the position.
class TestTrackBar : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void trackBarMinimumAtTopTicksRight();
    void trackBarKeys_data();
    void trackBarKeys();
    void trackBarDrag_data();
    void trackBarDrag();
    void trackBarAssignment_data();
    void trackBarAssignment();
    void shownFieldAndSliderRaiseNoChange();
    void accessibleValueCountsFromTheBottom();
    void accessibleValueSet_data();
    void accessibleValueSet();

private:
    std::unique_ptr<TApplication> m_application;
};

void TestTrackBar::initTestCase()
{
    m_application = std::make_unique<TApplication>();
    Application->Initialize();
}

void TestTrackBar::cleanupTestCase()
{
    m_application.reset();
}

// --- TTrackBar ------------------------------------------------------------

void TestTrackBar::trackBarMinimumAtTopTicksRight()
{
    auto host = makeHost();
    // The host is passed as parent, and Qt deletes children with their parent, so the tests do not
    // delete the bar.
    auto *bar = new ProbeTrackBar(0, 10, 10, host.get());
    bar->setGeometry(384, 24, 45, 89);
    QCOMPARE(bar->Position(), 10);

    // With a height of 89 and whole-number division, the thumb's centre must lie below y = 66 at
    // position 10 and above y = 22 at position 0.
    QVERIFY2(bar->thumb().center().y() > bar->height() * 3 / 4, "maximum at the bottom");
    bar->SetPosition(0);
    QVERIFY2(bar->thumb().center().y() < bar->height() / 4, "minimum at the top");

    // Tick marks: one per whole position, drawn right of the thumb's column
    // and nowhere left of it.
    const QImage image = drawn(bar);
    const QRect thumb = bar->thumb();
    // The top right corner is taken as free of marks; any other colour counts as ink.
    const QColor background = pixel(image, image.width() - 1, 0);
    // Counts separate marks in the columns from fromX up to but not including toX. A row has ink
    // if any of its pixels differs from the background.
    auto marksIn = [&](int fromX, int toX) {
        int rows = 0;
        bool inMark = false;
        for (int y = 0; y < image.height(); ++y) {
            bool ink = false;
            for (int x = fromX; x < toX; ++x)
                ink = ink || pixel(image, x, y) != background;
            // Only the first row of a run counts, so a mark two pixels thick is one mark: ink in
            // rows 4, 5 and 9 gives 2.
            rows += ink && !inMark;
            inMark = ink;
        }
        return rows;
    };
    // Positions 0 to 10 are 11 values, hence 11 marks. QRect's right() is the last column inside
    // the thumb, so the search starts one further on.
    QCOMPARE(marksIn(thumb.right() + 1, image.width()), 11);
    QCOMPARE(marksIn(0, thumb.left()), 0);
}

void TestTrackBar::trackBarKeys_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("position");

    QTest::newRow("Down adds one") << 5 << int(Qt::Key_Down) << 6;
    QTest::newRow("Up takes one") << 5 << int(Qt::Key_Up) << 4;
    QTest::newRow("Right adds one, like Down") << 5 << int(Qt::Key_Right) << 6;
    QTest::newRow("Left takes one, like Up") << 5 << int(Qt::Key_Left) << 4;
    QTest::newRow("Right at the maximum") << 10 << int(Qt::Key_Right) << 10;
    QTest::newRow("Left at the minimum") << 0 << int(Qt::Key_Left) << 0;
    QTest::newRow("PageDown adds two") << 5 << int(Qt::Key_PageDown) << 7;
    QTest::newRow("PageUp takes two") << 5 << int(Qt::Key_PageUp) << 3;
    // 9 + 2 would be 11, which is held at 10.
    QTest::newRow("PageDown near the maximum stops there") << 9 << int(Qt::Key_PageDown) << 10;
    // A key at a limit moves nothing, yet counts as a movement.
    QTest::newRow("Down at the maximum") << 10 << int(Qt::Key_Down) << 10;
    QTest::newRow("Up at the minimum") << 0 << int(Qt::Key_Up) << 0;
}

void TestTrackBar::trackBarKeys()
{
    QFETCH(int, start);
    QFETCH(int, key);
    QFETCH(int, position);

    auto host = makeHost();
    auto *bar = new TTrackBar(0, 10, 10, host.get());
    bar->setGeometry(384, 24, 45, 89);
    // Set before the handler is bound, so that the start does not appear in the list.
    bar->SetPosition(start);
    QList<int> seen;
    bar->OnChange = [&](QObject *sender) {
        // Inside the lambda QVERIFY leaves only the lambda. The position is then not logged, and
        // the comparison below fails too.
        QVERIFY(sender == bar);
        seen << bar->Position();
    };
    QVERIFY(showActive(host.get()));
    bar->setFocus(Qt::TabFocusReason);

    QTest::keyClick(bar, Qt::Key(key));
    // Exactly one entry is expected, also at a limit where the position stays the same.
    QCOMPARE(seen, QList<int>{position});
    QCOMPARE(bar->Position(), position);
    // A screen reader's value counts from the bottom: Up raises it.
    QCOMPARE(accessible(bar)->valueInterface()->currentValue().toInt(), 10 - position);
}

void TestTrackBar::trackBarDrag_data()
{
    QTest::addColumn<int>("toY"); // where the thumb is released, in the slider
    QTest::addColumn<int>("position");
    QTest::newRow("drag to the top") << 0 << 0;
    // -1 is no coordinate but a marker: the test then releases at the point where it pressed.
    QTest::newRow("drag ending where it began") << -1 << 10;
}

void TestTrackBar::trackBarDrag()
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
    // The bar starts at 10, so the press lands on the thumb at the bottom.
    const QPoint from = inWindow(bar, bar->thumb().center());
    const QPoint to = toY < 0 ? from : inWindow(bar, QPoint(bar->thumb().center().x(), toY));
    QTest::mousePress(window, Qt::LeftButton, {}, from);
    // A stop halfway makes the pointer travel as in a real drag instead of jumping to the end.
    QTest::mouseMove(window, (from + to) / 2);
    QTest::mouseMove(window, to);
    // Taken before the release, to tell changes during the movement from the one the release adds.
    const qsizetype whileDragging = seen.size();
    QTest::mouseRelease(window, Qt::LeftButton, {}, to);

    QCOMPARE(bar->Position(), position);
    QCOMPARE(seen.size(), whileDragging + 1); // the end of the drag is one more
    QCOMPARE(seen.last(), position);
    // A drag that goes nowhere raises nothing on the way, so the release gives the only entry.
    if (position == 10)
        QCOMPARE(seen, QList<int>{10});
}

void TestTrackBar::trackBarAssignment_data()
{
    QTest::addColumn<int>("assigned");
    QTest::addColumn<QList<int>>("positionsSeen");
    QTest::newRow("different position: OnChange within the assignment") << 4 << QList<int>{4};
    QTest::newRow("same position: nothing") << 10 << QList<int>{};
}

void TestTrackBar::trackBarAssignment()
{
    QFETCH(int, assigned);
    QFETCH(QList<int>, positionsSeen);

    auto host = makeHost();
    auto *bar = new TTrackBar(0, 10, 10, host.get());
    QList<int> seen;
    bar->OnChange = [&](QObject *) { seen << bar->Position(); };

    // No events run between the assignment and the check, so OnChange has to be called from within
    // SetPosition.
    bar->SetPosition(assigned);
    QCOMPARE(seen, positionsSeen);
}

// The panel binds its handlers once the controls exist; showing the window
// and giving the focus must not raise a change of its own.
void TestTrackBar::shownFieldAndSliderRaiseNoChange()
{
    auto host = makeHost();
    auto *field = new TEdit(QStringLiteral("1234"), host.get());
    field->setGeometry(240, 40, 121, 55);
    field->SetReadOnly(true);
    auto *bar = new TTrackBar(0, 10, 10, host.get());
    bar->setGeometry(384, 24, 45, 89);
    int changes = 0;
    // Bound after the text, the read-only state and the geometry are set, so only showing and
    // focusing are counted.
    field->OnChange = [&](QObject *) { ++changes; };
    bar->OnChange = [&](QObject *) { ++changes; };

    QVERIFY(showActive(host.get()));
    // Focus goes to the slider and then to the field, so both gain it and the slider also loses
    // it.
    bar->setFocus(Qt::TabFocusReason);
    field->setFocus(Qt::TabFocusReason);
    // Lets queued events arrive before the changes are counted.
    QTest::qWait(50);
    QCOMPARE(changes, 0);
    QCOMPARE(field->Text(), QStringLiteral("1234"));
    QCOMPARE(bar->Position(), 10);
}

// The value a screen reader shows runs from 0 at the bottom to 10 at the top,
// as the thumb stands; Qt's own was the position, 10 at the bottom.
void TestTrackBar::accessibleValueCountsFromTheBottom()
{
    auto host = makeHost();
    auto *bar = new TTrackBar(0, 10, 10, host.get());
    QAccessibleInterface *iface = accessible(bar);
    QCOMPARE(iface->role(), QAccessible::Slider);
    QAccessibleValueInterface *value = iface->valueInterface();
    QVERIFY(value);
    QCOMPARE(value->minimumValue().toInt(), 0);
    QCOMPARE(value->maximumValue().toInt(), 10);
    QCOMPARE(value->minimumStepSize().toInt(), 1);
    // The bar stands at position 10, the bottom, so the value is 10 - 10 = 0.
    QCOMPARE(value->currentValue().toInt(), 0);
    bar->SetPosition(0); // the thumb at the top
    // The interface fetched before the move must report the new value, not one kept from then.
    QCOMPARE(value->currentValue().toInt(), 10);
    QCOMPARE(bar->FromBottom(), 10);
}

void TestTrackBar::accessibleValueSet_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("position");
    QTest::addColumn<QList<int>>("positionsSeen");
    // Value 7 is position 10 - 7 = 3, and 4.6 becomes 5 and so position 5. 12 is held at 10, the
    // top, and -3 at 0, where the bar already stands, so OnChange stays silent.
    QTest::newRow("7: three steps below the top") << 7.0 << 3 << QList<int>{3};
    QTest::newRow("10: the top") << 10.0 << 0 << QList<int>{0};
    QTest::newRow("4.6 rounds to 5") << 4.6 << 5 << QList<int>{5};
    QTest::newRow("above the top stops there") << 12.0 << 0 << QList<int>{0};
    QTest::newRow("0 where it stands: nothing") << 0.0 << 10 << QList<int>{};
    QTest::newRow("below the bottom stays there") << -3.0 << 10 << QList<int>{};
}

// Setting the value moves the thumb as an assignment does, OnChange included.
void TestTrackBar::accessibleValueSet()
{
    QFETCH(double, value);
    QFETCH(int, position);
    QFETCH(QList<int>, positionsSeen);
    auto host = makeHost();
    auto *bar = new TTrackBar(0, 10, 10, host.get());
    QList<int> seen;
    bar->OnChange = [&](QObject *) { seen << bar->Position(); };

    // Goes through the accessibility interface, as a screen reader would, and not through
    // SetPosition. The result is checked without running events, so the move must be complete when
    // the call returns.
    accessible(bar)->valueInterface()->setCurrentValue(value);
    QCOMPARE(bar->Position(), position);
    QCOMPARE(seen, positionsSeen);
}

QTEST_MAIN(TestTrackBar)
#include "tst_trackbar.moc"
