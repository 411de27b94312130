// The baseline window of the desktop benchmarks: a bare Qt window of the
// panel's size with a few labels and, in idle mode, a 500 ms timer that
// changes one of them, as the panel's temperature reading changes (options in
// windowprobe.h).

#include "windowprobe.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>

int main(int argc, char **argv)
{
    WindowProbe probe(argc, argv);
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare window"));
    window.setFixedSize(480, 256);
    const char *const captions[] = {"TRIM1", "TRIM2", "TEMP", "PHOTO", "DISPLAY", "BARGRAPH"};
    int top = 16;
    for (const char *caption : captions) {
        auto *label = new QLabel(QString::fromLatin1(caption), &window);
        label->move(16, top);
        top += 32;
    }
    auto *reading = new QLabel(QStringLiteral("23.5°C"), &window);
    reading->setGeometry(160, 16, 120, 24);

    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(500);
    bool warm = false;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        probe.tick();
        warm = !warm;
        reading->setText(warm ? QStringLiteral("24.0°C") : QStringLiteral("23.5°C"));
    });
    probe.watch(&window, [&timer] { timer.start(); });
    window.show();
    return QApplication::exec();
}
