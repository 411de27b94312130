// marloctl: the MARLO kit from the command line. See --help and
// docs/man/marloctl.1.in.

#include "link/link.h"
#include "marloctl/checkprobe.h"
#include "marloctl/options.h"
#include "marloctl/poller.h"

#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// StartLink's failure (Winsock not started) as a message on standard error.
class StderrLinkUi : public LinkUi {
public:
    int MessageBox(const char *text, const char *, int) override
    {
        std::fprintf(stderr, "marloctl: %s\n", text);
        return 0;
    }
    void Terminate() override { failed = true; }
    bool failed = false;
};

} // namespace

int main(int argc, char *argv[])
{
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8); // the degree sign, in a console window too
#endif
    const CommandLine command = ParseCommandLine(argc, argv);
    std::fputs(command.out.c_str(), stdout);
    std::fputs(command.err.c_str(), stderr);
    if (command.exitCode)
        return *command.exitCode;
    const CtlOptions &options = command.options;
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN); // a closed reader shows as a failed write
#endif

    StderrLinkUi ui;
    SetLinkUi(&ui);
    StartLink();
    if (ui.failed)
        return ExitNotAnswered;

    RecordSource source{options.host, {}};
    in_addr address{};
    if (!ResolveDevice(options.host, address)) {
        std::fprintf(stderr, "marloctl: cannot resolve host \"%s\"\n", options.host.c_str());
        StopLink();
        return ExitUnresolved;
    }
    source.device = Ipv4Address(address, options.port);

    const int exitCode =
        options.check ? RunChecks(options, source, stdout) : RunPolls(options, source, stdout);
    StopLink();
    return exitCode;
}
