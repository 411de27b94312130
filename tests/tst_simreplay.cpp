// marlo-sim --replay as a process: marloctl polls the replaying kit and its
// --csv records must carry the recording's raw words in the recording's
// order, an outage as "no reply", and with --loop the start again; a file
// that is not marloctl's CSV is refused by file, line and column.
// Addresses 127.0.27.1 to 127.0.27.19, one per test row or kit.

#include "ctlrun.h"
#include "kitprocess.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

const QByteArray Header = "time,elapsed_s,host,status,length,temp_raw,light_raw,trim1_raw,"
                          "trim2_raw,temp_c,light,trim1,trim2,keys,rtt_ms\n";

// A row as marloctl writes it; `words` is "temp,light,trim1,trim2,keys" or
// empty for an exchange without a reply. The decoded columns are not read
// back, so they are left as a real log has them only loosely.
QByteArray row(const char *elapsed, const QByteArray &words)
{
    const QByteArray head =
        QByteArray("2026-12-15T10:00:00.000Z,") + elapsed + ",\"lab, bench 3\",";
    if (words.isEmpty())
        return head + "no reply,,,,,,,,,,,\n";
    return head + "reply,9," + words.left(words.lastIndexOf(',')) + ",22.0,60,30,70," +
           words.mid(words.lastIndexOf(',') + 1) + ",0.120\n";
}

// Words no setting of the kit gives (the low bits set, in-between steps), so
// that only a replay of the words themselves reads back the same.
const QByteArray A = "23457,1,65535,40000,5";
const QByteArray B = "31000,12345,0,654,128";
const QByteArray C = "100,65472,33333,7,0";
const QByteArray D = "65535,2,3,4,255";
const QByteArray Outage = "no reply";

// The first record holds long enough (1 s) for marloctl to start within it, on a
// busy machine too; the
// rest last 100 ms each at --speed 10, several 20 ms polls.
const QByteArray Fixture = Header + row("0.000", A) + row("10.000", B) + row("11.000", {}) +
                           row("12.000", C) + row("13.000", D);

QByteArray writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return {};
    return file.fileName().toUtf8();
}

// marloctl's CSV rows as "temp,light,trim1,trim2,keys" or the status, each
// change once: the sequence of records the kit played.
QList<QByteArray> playedSequence(const CtlRun &run)
{
    QList<QByteArray> sequence;
    const QList<QByteArray> lines = run.lines();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // time, elapsed_s, host (a dotted address: no quotes), status, length, 4 raw, ...
        const QList<QByteArray> f = lines[i].split(',');
        const QByteArray entry = f.value(3) == "reply"
                                     ? f.value(5) + ',' + f.value(6) + ',' + f.value(7) + ',' +
                                           f.value(8) + ',' + f.value(13)
                                     : f.value(3);
        if (sequence.isEmpty() || sequence.last() != entry)
            sequence.append(entry);
        // One poll without a reply between two replies of the same record is
        // the machine's hiccup (a reply later than --timeout), not a
        // replayed outage, which lies between two different records.
        const qsizetype n = sequence.size();
        if (n >= 3 && !sequence[n - 2].contains(',') && sequence[n - 3] == sequence[n - 1])
            sequence.resize(n - 2);
    }
    return sequence;
}

} // namespace

class TestSimReplay : public QObject {
    Q_OBJECT

private slots:
    void playsTheRecordedWordsInOrder_data();
    void playsTheRecordedWordsInOrder();
    void manyKitsEachStartAtTheirOwnOffset();
    void refusesWhatIsNotMarloctlsCsv_data();
    void refusesWhatIsNotMarloctlsCsv();
};

void TestSimReplay::playsTheRecordedWordsInOrder_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("polls");
    QTest::addColumn<QList<QByteArray>>("expected"); // the whole sequence, or its start
    QTest::addColumn<QString>("length");             // with --loop, one mean interval more

    QTest::newRow("once, holding the last record")
        << "127.0.27.1" << QStringList{} << 100 << QList<QByteArray>{A, B, Outage, C, D} << "13.0";
    QTest::newRow("looping: after the last record the first again")
        << "127.0.27.2" << QStringList{"--loop"} << 220
        << QList<QByteArray>{A, B, Outage, C, D, A, B, Outage, C, D} << "16.2";
}

void TestSimReplay::playsTheRecordedWordsInOrder()
{
    QFETCH(QString, address);
    QFETCH(QStringList, options);
    QFETCH(int, polls);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(QString, length);

    QTemporaryDir dir;
    const QByteArray path = writeFile(dir, "recording.csv", Fixture);
    QVERIFY(!path.isEmpty());
    KitProcess kit(address, QStringList{"--replay", path, "--speed", "10"} + options);
    QVERIFY2(kit.listening(), kit.said().constData());

    const CtlRun run = RunMarloctl({"--csv", "--count", QString::number(polls), "--interval", "20",
                                    "--timeout", "10", address});
    QVERIFY2(run.exitCode >= 0, run.err.constData());
    const QList<QByteArray> played = playedSequence(run);
    const QByteArray shown = played.join(" | ");
    QVERIFY2(played.size() >= expected.size(), shown.constData());
    QCOMPARE(played.mid(0, expected.size()), expected);
    if (!options.contains("--loop"))
        QCOMPARE(played.size(), expected.size()); // the last record holds, nothing after it

    // Once a second the log says where the replay is.
    QVERIFY2(kit.logged("replay 0.0 s of " + length + " s, record 1 of 5: "),
             kit.said().constData());
    QVERIFY2(kit.logged("-> silent (a replayed outage)"), kit.said().constData());
}

void TestSimReplay::manyKitsEachStartAtTheirOwnOffset()
{
    // Ten records a second apart, each its own temperature word; looping, the
    // recording is 10 s long, and kits 0, 1 and 2 start 0, 6.18 and 2.36 s in;
    // at half speed each stays on its record for 1.2 s at least.
    QByteArray recording = Header;
    for (int r = 0; r < 10; ++r)
        recording += row(QByteArray::number(r).append(".000").constData(),
                         QByteArray::number(1000 * (r + 1)) + ",1,2,3,0");
    QTemporaryDir dir;
    const QByteArray path = writeFile(dir, "ten.csv", recording);
    QVERIFY(!path.isEmpty());
    KitProcess kits("127.0.27.10", {"--replay", path, "--loop", "--speed", "0.5", "--kits", "3"});
    QVERIFY2(kits.logged("3 kits"), kits.said().constData());

    const QList<QByteArray> expected = {"1000", "7000", "3000"};
    for (int k = 0; k < 3; ++k) {
        const CtlRun run = RunMarloctl({"--csv", "127.0.27." + QString::number(10 + k)});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.lines().value(1).split(',').value(5), expected[k]);
    }
}

void TestSimReplay::refusesWhatIsNotMarloctlsCsv_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message"); // after "FILE:"

    const QByteArray noKeys = Header.left(Header.indexOf(",keys")) + ",rtt_ms\n";
    QTest::newRow("a column missing")
        << QByteArray(noKeys + row("0.000", A)) << "1:105: no column keys in the header";
    QTest::newRow("not a header at all")
        << QByteArray("temp;light\n1;2\n") << "1:11: no column elapsed_s in the header";
    QTest::newRow("a time that is not a number")
        << QByteArray(Header + row("0.000", A) + row("1.2x", B))
        << "3:26: elapsed_s \"1.2x\" is not a number of seconds";
    QTest::newRow("a negative time")
        << QByteArray(Header + row("-1.000", A)) << "2:26: elapsed_s \"-1.000\" is not a number";
    QTest::newRow("times going backwards")
        << QByteArray(Header + row("0.000", A) + row("2.000", B) + row("1.999", C))
        << "4:26: elapsed_s 1.999 goes back in time";
    QTest::newRow("a raw word out of range")
        << QByteArray(Header + row("0.000", "65536,1,2,3,4"))
        << "2:55: temp_raw \"65536\" is not a raw word (0 to 65535)";
    QTest::newRow("keys out of range") << QByteArray(Header + row("0.000", "1,1,2,3,256"))
                                       << "2:77: keys \"256\" is not a key byte (0 to 255)";
    QTest::newRow("a field too few")
        << QByteArray(Header + "2026-12-15T10:00:00.000Z,0.000,h,no reply,,,,,,,,,,\n")
        << "2:52: 14 fields where the header has 15";
    QTest::newRow("a quote never closed")
        << QByteArray(Header + "2026-12-15T10:00:00.000Z,0.000,\"h,no reply,,,,,,,,,,,\n")
        << "2:32: a quote that is never closed";
    QTest::newRow("empty") << QByteArray() << "1:1: empty";
    QTest::newRow("a header and no records") << Header << "2:1: no records after the header";
}

void TestSimReplay::refusesWhatIsNotMarloctlsCsv()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);

    QTemporaryDir dir;
    const QByteArray path = writeFile(dir, "bad.csv", content);
    QVERIFY(!path.isEmpty());
    QProcess sim;
    sim.start(QStringLiteral(MARLO_SIM_PATH),
              {"--headless", "--bind", "127.0.27.19:2345", "--replay", dir.filePath("bad.csv")});
    QVERIFY(sim.waitForFinished(10000));
    const QString err = QString::fromUtf8(sim.readAllStandardError());
    const QString expected = "marlo-sim: " + dir.filePath("bad.csv") + ':' + message;
    QVERIFY2(err.startsWith(expected) && err.count('\n') == 1, qPrintable(err));
    QCOMPARE(sim.exitCode(), 2);
    QVERIFY(sim.readAllStandardOutput().isEmpty()); // refused before it listens
}

QTEST_GUILESS_MAIN(TestSimReplay)
#include "tst_simreplay.moc"
