#pragma once

// One run of marloctl as a process, bounded in time. The including target
// defines MARLOCTL_PATH.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QStringList>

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
