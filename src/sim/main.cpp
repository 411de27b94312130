// marlo-sim: a virtual MARLO kit that answers the control panel on UDP port
// 2345, in a window or headless. See --help.

#include "sim/headlessrunner.h"
#include "sim/kitserver.h"
#include "sim/kitwindow.h"
#include "sim/replaylog.h"
#include "sim/simoptions.h"
#include "sim/virtualkit.h"

#include "widgets/display.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    const ParsedOptions parsed = ParseSimOptions({argv + 1, argv + argc});
    if (!parsed.ok()) {
        std::fprintf(stderr, "marlo-sim: %s\n", parsed.error.c_str());
        return UsageExitCode;
    }
    const SimOptions &options = parsed.options;
    if (options.help) {
        std::fputs(SimHelpText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(SimVersionText().c_str(), stdout);
        return 0;
    }
    // The recording is read once, before anything listens, and handed on.
    ReadReplayResult recording;
    if (!options.replayFile.empty()) {
        recording = ReadReplayFile(options.replayFile);
        if (!recording.ok()) {
            std::fprintf(stderr, "marlo-sim: %s\n", recording.error.c_str());
            return UsageExitCode;
        }
    }
    const ReplayLog *replay = options.replayFile.empty() ? nullptr : &recording.log;
    if (options.headless)
        return RunHeadless(options, replay);
    if (!HasDisplay()) {
        std::fputs(NoDisplayMessage("marlo-sim").c_str(), stderr);
        std::fputs("or without a window: marlo-sim --headless ...\n", stderr);
        return 1;
    }

    QApplication app(argc, argv);
    VirtualKit kit(options.inputs, options.faults);
    KitServer server(kit);
    std::string error;
    if (!server.open(options.bindAddress, options.bindPort, error)) {
        std::fprintf(stderr, "marlo-sim: %s\n", error.c_str());
        return 1;
    }
    KitWindow window(kit, server, options.animate);
    if (replay)
        window.followReplay(*replay, options.speed, options.loop);
    window.show();
    return app.exec();
}
