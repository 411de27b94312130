// marlo-panel: the control panel's entry. It takes no command line, and its
// exit code is always 0; the window is destroyed (FormDestroy included) as the
// application object goes out of scope.

#include "widgets/application.h"
#include "window/mainform.h"

int main(int, char **)
{
    TApplication application;
    return RunEntry([] {
        Application->Initialize();
        Application->CreateForm(Fmainform);
        Application->Run();
    });
}
