#pragma once

// The headless virtual kit as a process, on a loopback address of the test's
// own. Every wait is bounded. The including target defines MARLO_SIM_PATH.

#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>

#include <csignal>
#include <sys/types.h>

// marlo-sim --headless --bind ADDRESS:PORT OPTIONS... (2345 unless told),
// stopped with SIGTERM at the end.
class KitProcess {
public:
    KitProcess(const QString &address, const QStringList &options, int port = 2345)
        : m_address(address), m_port(port)
    {
        m_process.start(QStringLiteral(MARLO_SIM_PATH),
                        QStringList{"--headless", "--bind", address + ":" + QString::number(port)} +
                            options);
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

    QString address() const { return m_address; }
    bool listening() const
    {
        return m_log.contains("listening on " + m_address + ":" + QString::number(m_port));
    }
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

    // Sends `signal` (SIGTERM, SIGINT) and returns the exit code; -1 if it
    // crashed or did not end.
    int stop(int signal)
    {
        ::kill(pid_t(m_process.processId()), signal);
        if (!m_process.waitForFinished(5000) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        log();
        return m_process.exitCode();
    }

private:
    QString m_address;
    int m_port;
    QProcess m_process;
    QString m_log;
};
