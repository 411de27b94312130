#pragma once

// Programs under test as processes: the headless virtual kit on a loopback
// address of the test's own, and one run of marloctl. Every wait is bounded.
// The including target defines MARLO_SIM_PATH and MARLOCTL_PATH.

#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>

#include <csignal>
#include <sys/types.h>

// marlo-sim --headless --bind ADDRESS:2345 OPTIONS..., stopped with SIGTERM
// at the end.
class KitProcess {
public:
    KitProcess(const QString &address, const QStringList &options) : m_address(address)
    {
        m_process.start(QStringLiteral(MARLO_SIM_PATH),
                        QStringList{"--headless", "--bind", address + ":2345"} + options);
        logged("listening on ", 10000);
    }
    ~KitProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
        }
    }
    KitProcess(const KitProcess &) = delete;
    KitProcess &operator=(const KitProcess &) = delete;

    bool listening() const { return m_log.contains("listening on " + m_address + ":2345"); }
    // What it said, for failure messages: a kit that cannot bind says why.
    QByteArray said() { return (log() + m_process.readAllStandardError()).toUtf8(); }

    // Waits (bounded) until the log holds `text`.
    bool logged(const QString &text, int waitMs = 5000)
    {
        QDeadlineTimer deadline(waitMs);
        while (!log().contains(text) && !deadline.hasExpired() &&
               m_process.state() != QProcess::NotRunning)
            m_process.waitForReadyRead(50);
        return log().contains(text);
    }
    QString log()
    {
        m_log += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_log;
    }

private:
    QString m_address;
    QProcess m_process;
    QString m_log;
};

struct CtlRun {
    int exitCode = -1; // -1: crashed or did not end in time
    QByteArray out;
    QByteArray err;

    QList<QByteArray> lines() const
    {
        QList<QByteArray> all = out.split('\n');
        if (!all.isEmpty() && all.last().isEmpty())
            all.removeLast();
        return all;
    }
};

inline CtlRun RunMarloctl(const QStringList &args, int waitMs = 30000)
{
    QProcess p;
    p.start(QStringLiteral(MARLOCTL_PATH), args);
    CtlRun r;
    if (p.waitForFinished(waitMs) && p.exitStatus() == QProcess::NormalExit)
        r.exitCode = p.exitCode();
    else
        p.kill();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}
