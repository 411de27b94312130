// The form: where centring puts a window, frame included.

#include "widgets/form.h"

#include <QtTest>

class TestForm : public QObject {
    Q_OBJECT

private slots:
    void centredFramePosition_data();
    void centredFramePosition();
};

void TestForm::centredFramePosition_data()
{
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QSize>("client");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QPoint>("position");
    // The panel's 480 x 256 client area; the frame's top-left corner comes out.
    QTest::newRow("no frame") << QRect(0, 0, 1024, 768) << QSize(480, 256) << QMargins()
                              << QPoint(272, 256);
    QTest::newRow("30 px title bar, 4 px borders: 488 x 290 in all")
        << QRect(0, 0, 1024, 768) << QSize(480, 256) << QMargins(4, 30, 4, 4) << QPoint(268, 239);
    QTest::newRow("odd-sized area below a 27 px panel: the odd pixel goes right and below")
        << QRect(0, 27, 1023, 741) << QSize(480, 256) << QMargins(4, 30, 4, 4) << QPoint(267, 252);
    QTest::newRow("second screen right of the first, uneven frame")
        << QRect(1920, 0, 1280, 1024) << QSize(480, 256) << QMargins(8, 20, 0, 1)
        << QPoint(2316, 373);
}

void TestForm::centredFramePosition()
{
    QFETCH(QRect, area);
    QFETCH(QSize, client);
    QFETCH(QMargins, frame);
    QFETCH(QPoint, position);
    QCOMPARE(CentredFramePosition(area, client, frame), position);
}

QTEST_APPLESS_MAIN(TestForm)
#include "tst_form.moc"
