// The real panel against the real virtual kit, as a user would meet them: the
// kit runs headless in its own process, the panel connects to it by address.

#include "kitprocess.h"
#include "panelharness.h"

#include <QtTest>

namespace {

const QString KitAddress = QStringLiteral("127.0.11.100");

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void panelShowsTheKitsInputs();
    void typedDisplayReachesTheKit();
};

void TestEndToEnd::panelShowsTheKitsInputs()
{
    KitProcess kit(KitAddress, {"--temp", "-12.5", "--light", "50", "--trim1", "100", "--trim2",
                                "7", "--keys", "0x81"});
    QVERIFY2(kit.listening(), kit.said());
    PanelHarness panel;
    TFmainform *f = panel.form();
    panel.connectTo(KitAddress);
    QVERIFY(QTest::qWaitFor([f] { return f->LEDrx->BrushColor() == clLime; }, 3000));
    QCOMPARE(f->Ltemp->Caption(), QStringLiteral("-12.5°C"));
    QCOMPARE(f->Photo->BrushColor(), TColor(0x0032AFAF));
    QCOMPARE(f->Ltrim1->Caption(), QStringLiteral("100%"));
    QCOMPARE(f->ProgressBar1->Position(), 100);
    QCOMPARE(f->Ltrim2->Caption(), QStringLiteral("7%"));
    QCOMPARE(f->ProgressBar2->Position(), 7);
    for (int k = 0; k < 8; ++k)
        QCOMPARE(f->MARLOkeypad->Buttons(k)->Down(), k == 0 || k == 7);
    const QString firstRequest = QStringLiteral("00 06 5B 4F 66 \"1234\" level 0");
    QVERIFY2(QTest::qWaitFor([&] { return kit.log().contains(firstRequest); }, 3000),
             qPrintable(kit.log()));
}

void TestEndToEnd::typedDisplayReachesTheKit()
{
    KitProcess kit(KitAddress, {"--temp", "23.5"});
    QVERIFY2(kit.listening(), kit.said());
    PanelHarness panel;
    TFmainform *f = panel.form();
    panel.connectTo(KitAddress);
    QVERIFY(QTest::qWaitFor([f] { return f->LEDrx->BrushColor() == clLime; }, 3000));
    f->Edisplay->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(f->Edisplay, QStringLiteral("helo"));
    f->TBbargraph->setFocus(Qt::TabFocusReason);
    QTest::keyClick(f->TBbargraph, Qt::Key_Home); // to the top: level 10
    // H E L O as segment codes, the level, and the kit's own reading of them.
    const QString expected = QStringLiteral("0A 74 79 38 5C \"HELO\" level 10");
    QVERIFY2(QTest::qWaitFor([&] { return kit.log().contains(expected); }, 3000),
             qPrintable(kit.log()));
    QCOMPARE(f->Ltemp->Caption(), QStringLiteral("23.5°C"));
}

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
