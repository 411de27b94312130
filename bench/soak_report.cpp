// The verdict of scripts/soak, from the samples it took once a minute and the
// virtual kit's log. Exit code 0 when memory stayed flat and the period
// steady, 1 otherwise, 2 when a file cannot be read.
//
//   soak_report SAMPLES_FILE KIT_LOG [--panel-ended-early]

#include "soakreport.h"

#include <cstdio>
#include <fstream>
#include <string_view>

#include <unistd.h>

int main(int argc, char **argv)
{
    const bool endedEarly = argc == 4 && std::string_view(argv[3]) == "--panel-ended-early";
    if (argc != 3 && !endedEarly) {
        std::fprintf(stderr, "usage: soak_report SAMPLES_FILE KIT_LOG [--panel-ended-early]\n");
        return 2;
    }
    std::ifstream samplesFile(argv[1]);
    const auto samples = ReadSoakSamples(samplesFile);
    if (!samplesFile.eof() || !samples) {
        std::fprintf(stderr, "soak_report: cannot read the samples in %s\n", argv[1]);
        return 2;
    }
    std::ifstream logFile(argv[2]);
    if (!logFile) {
        std::fprintf(stderr, "soak_report: cannot read %s\n", argv[2]);
        return 2;
    }
    std::vector<std::string> log;
    for (std::string line; std::getline(logFile, line);)
        log.push_back(line);

    const SoakReport report = AnalyseSoak(*samples, log, endedEarly, sysconf(_SC_CLK_TCK));
    std::fputs(SoakReportText(report).c_str(), stdout);
    return report.pass ? 0 : 1;
}
