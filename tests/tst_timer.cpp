// The poll timer: ticks, interval changes, enabling, errors in handlers.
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

// Runs TTimer against real time and checks when its ticks arrive. Each test wraps the timer in a
// TimedTimer, which logs the milliseconds on its clock at every tick and then calls an optional
// hook. A test enables the timer, lets the event loop run, and compares the log with loose bounds;
// a sleep in place of a wait holds ticks back on purpose. One TApplication serves all the tests,
// from initTestCase to cleanupTestCase.
class TestTimer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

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

private:
    std::unique_ptr<TApplication> m_application;
};

void TestTimer::initTestCase()
{
    // The object has to exist before the global Application is used on the next line.
    m_application = std::make_unique<TApplication>();
    Application->Initialize();
}

void TestTimer::cleanupTestCase()
{
    m_application.reset();
}

// --- TTimer ---------------------------------------------------------------

namespace {

// A timer whose ticks are timed from `clock`.
struct TimedTimer {
    // The handler captures `this`, so a TimedTimer must stay where it was built. The timer starts
    // disabled.
    explicit TimedTimer(int interval) : timer(nullptr, interval)
    {
        timer.OnTimer = [this](QObject *sender) {
            // A tick with another sender is not logged, so a wrong sender shows up as a missing
            // tick.
            if (sender == &timer)
                ticks << clock.elapsed();
            // The hook runs after the tick is logged, so it can tell from ticks.size() which tick
            // it is in.
            if (onTick)
                onTick();
        };
        clock.start();
    }
    // Needs from < to and both ticks logged. Ticks 0 and 5 at 100 and 600 ms give 500 / 5 = 100.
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

void TestTimer::timerTicksEveryInterval()
{
    TimedTimer t(100);
    t.timer.SetEnabled(true);
    // Restarted so that the first tick is timed from the enabling, not from construction.
    t.clock.restart();
    QTRY_VERIFY_WITH_TIMEOUT(t.ticks.size() >= 6, 5000);
    t.timer.SetEnabled(false);

    QVERIFY2(t.ticks.first() >= 95 && t.ticks.first() <= 250,
             qPrintable(QString::number(t.ticks.first())));
    const qint64 period = t.meanPeriod(0, 5);
    QVERIFY2(period >= 95 && period <= 160, qPrintable(QString::number(period)));
}

void TestTimer::timerAssignmentDuringCountdown_data()
{
    QTest::addColumn<int>("assigned"); // 0: Enabled set true again
    QTest::addColumn<bool>("restarts");

    // Interval 400 from the start; the assignment comes at about 200 ms.
    QTest::newRow("same Interval: the countdown goes on") << 400 << false;
    QTest::newRow("Enabled true again: the countdown goes on") << 0 << false;
    QTest::newRow("different Interval: one new interval after the assignment") << 600 << true;
}

void TestTimer::timerAssignmentDuringCountdown()
{
    QFETCH(int, assigned);
    QFETCH(bool, restarts);

    TimedTimer t(400);
    t.timer.SetEnabled(true);
    t.clock.restart();
    QTest::qWait(200);
    const qint64 at = t.clock.elapsed();
    if (assigned == 0)
        t.timer.SetEnabled(true);
    else
        t.timer.SetInterval(assigned);
    QTRY_VERIFY_WITH_TIMEOUT(!t.ticks.isEmpty(), 3000);
    t.timer.SetEnabled(false);

    const qint64 first = t.ticks.first();
    // With 600 assigned at about 200 ms the tick is due near 800, so first - at is near 600;
    // counted from the start it would be near 400 and fail. Without a restart the tick comes near
    // 400; a countdown begun again would end near 600, past the limit of 560.
    if (restarts)
        QVERIFY2(first - at >= 590 && first - at <= 900, qPrintable(QString::number(first - at)));
    else
        QVERIFY2(first >= 395 && first <= 560, qPrintable(QString::number(first)));
}

void TestTimer::timerDisabledAssignmentOnlyRecords()
{
    TimedTimer t(500);
    t.timer.SetInterval(100);
    QCOMPARE(t.timer.Interval(), 100);
    // Three times the new interval, enough for a tick if the assignment had started the timer.
    QTest::qWait(300);
    QVERIFY(t.ticks.isEmpty());

    t.clock.restart();
    t.timer.SetEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(!t.ticks.isEmpty(), 3000);
    t.timer.SetEnabled(false);
    // The upper bound lies below the old interval of 500, so the tick must come from the new one.
    QVERIFY2(t.ticks.first() >= 95 && t.ticks.first() <= 300,
             qPrintable(QString::number(t.ticks.first())));
}

void TestTimer::timerNoTicks_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("Interval 0, enabled") << 0 << true;
    QTest::newRow("Interval 50, never enabled") << 50 << false;
}

void TestTimer::timerNoTicks()
{
    QFETCH(int, interval);
    QFETCH(bool, enabled);

    TimedTimer t(interval);
    t.timer.SetEnabled(enabled);
    QTest::qWait(300);
    QCOMPARE(t.ticks.size(), 0);
}

void TestTimer::timerStopsAtOnce_data()
{
    QTest::addColumn<bool>("fromHandler");
    QTest::newRow("disabled while a tick is due") << false;
    QTest::newRow("disabled by its own handler") << true;
}

void TestTimer::timerStopsAtOnce()
{
    QFETCH(bool, fromHandler);

    TimedTimer t(50);
    if (fromHandler)
        t.onTick = [&] { t.timer.SetEnabled(false); };
    t.timer.SetEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(!t.ticks.isEmpty(), 3000);
    if (!fromHandler) {
        // msleep runs no events, so the tick falls due but is not delivered. Disabling must drop
        // it, or the count would grow in the wait below.
        QThread::msleep(130); // the next tick falls due meanwhile
        t.timer.SetEnabled(false);
    }
    const qsizetype ticks = t.ticks.size();
    QTest::qWait(300);
    QCOMPARE(t.ticks.size(), ticks);
    QVERIFY(!t.timer.Enabled());
}

void TestTimer::timerHandlerTimeDoesNotMoveTicks()
{
    TimedTimer t(300);
    // The handler takes half the interval. If the next countdown began when it returned, the
    // period would be near 450 and fail the limit of 360.
    t.onTick = [] { QThread::msleep(150); };
    t.timer.SetEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(t.ticks.size() >= 6, 10000);
    t.timer.SetEnabled(false);

    const qint64 period = t.meanPeriod(0, 5);
    QVERIFY2(period >= 270 && period <= 360, qPrintable(QString::number(period)));
}

void TestTimer::timerLateTickDeliveredOnce()
{
    TimedTimer t(100);
    t.timer.SetEnabled(true);
    QThread::msleep(330); // three ticks fall due while the thread is busy
    // Ticks were due at 100, 200 and 300 ms. This wait ends near 370, before the one at 400, so
    // the three must have arrived as a single tick.
    QTest::qWait(40);
    QCOMPARE(t.ticks.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(t.ticks.size() >= 3, 3000); // and it goes on
    t.timer.SetEnabled(false);
}

void TestTimer::timerErrorShownAndTickingGoesOn()
{
    BoxAnswerer boxes;
    TimedTimer t(100);
    t.onTick = [&] {
        // Only the first tick throws. Reaching three ticks shows that the timer outlived the
        // error, and the single text below that it was reported once.
        if (t.ticks.size() == 1)
            throw std::runtime_error("tick failed");
    };
    t.timer.SetEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(t.ticks.size() >= 3, 5000);
    t.timer.SetEnabled(false);

    QCOMPARE(boxes.texts(), QStringList{"tick failed"});
    QCOMPARE(boxes.icons(), QList<QMessageBox::Icon>{QMessageBox::Critical});
}

QTEST_MAIN(TestTimer)
#include "tst_timer.moc"
