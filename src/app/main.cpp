// marlo-panel: the control panel's entry. It takes no command line, and its
// exit code is 0; the window is destroyed (FormDestroy included) as the
// application object goes out of scope. Where no window can be opened at all
// it says so and ends with 1, rather than let Qt abort the program.

#include "widgets/application.h"
#include "widgets/display.h"
#include "window/mainform.h"

#include <cstdio>

int main(int, char **)
{
    if (!HasDisplay()) {
        std::fputs(NoDisplayMessage("marlo-panel").c_str(), stderr);
        return 1;
    }
    TApplication application;
    return RunEntry([] {
        Application->Initialize();
        Application->CreateForm(Fmainform);
        Application->Run();
    });
}
