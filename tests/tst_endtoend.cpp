// The real panel against the real virtual kit, as a user would meet them: the
// kit runs headless in its own process, the panel connects to it by address.

#include "panelharness.h"

#include <QProcess>
#include <QtTest>

namespace {

const QString KitAddress = QStringLiteral("127.0.4.100");

class Kit {
public:
    explicit Kit(const QStringList &inputs)
    {
        m_process.setProgram(QStringLiteral(MARLO_SIM_PATH));
        m_process.setArguments(QStringList{"--headless", "--bind", KitAddress + ":2345"} + inputs);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start();
        m_process.waitForStarted(5000);
        if (!QTest::qWaitFor([this] { return log().contains("listening on") || !running(); }, 5000))
            qWarning("the kit did not start listening");
    }
    ~Kit()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    QString log()
    {
        m_log += QString::fromUtf8(m_process.readAll());
        return m_log;
    }
    int exitCode() const { return m_process.exitCode(); }

private:
    QProcess m_process;
    QString m_log;
};

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void panelShowsTheKitsInputs();
    void typedDisplayReachesTheKit();
};

void TestEndToEnd::panelShowsTheKitsInputs()
{
    Kit kit(
        {"--temp", "-12.5", "--light", "50", "--trim1", "100", "--trim2", "7", "--keys", "0x81"});
    QVERIFY2(kit.running(), qPrintable(kit.log()));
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
    Kit kit({"--temp", "23.5"});
    QVERIFY2(kit.running(), qPrintable(kit.log()));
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
