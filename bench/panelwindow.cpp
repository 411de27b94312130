// The panel process of the desktop benchmarks: exactly what marlo-panel's
// entry does, with a WindowProbe watching the main window (options in
// windowprobe.h; --connect ADDRESS gives the device for --idle).

#include "widgets/application.h"
#include "window/mainform.h"
#include "windowprobe.h"

int main(int argc, char **argv)
{
    WindowProbe probe(argc, argv);
    TApplication application;
    return RunEntry([&] {
        Application->Initialize();
        Application->CreateForm(Fmainform);
        TTimer *poll = Fmainform->Trefresh;
        poll->OnTimer = [&probe, inner = poll->OnTimer](QObject *sender) {
            probe.tick();
            inner(sender);
        };
        probe.watch(Fmainform, [&probe] {
            Fmainform->Eaddr->SetText(QString::fromLatin1(probe.connectAddress()));
            Fmainform->SBconnect->click();
        });
        Application->Run();
    });
}
