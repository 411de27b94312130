// The table of scripts/bench: reads the "RESULT key value" lines the
// benchmark programs printed and sets each figure beside its baseline and
// target.
//
//   bench_report RESULTS_FILE

#include "benchtable.h"

#include <cstdio>
#include <fstream>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_report RESULTS_FILE\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "bench_report: cannot read %s\n", argv[1]);
        return 2;
    }
    std::fputs(BenchTable(BenchRows(ReadBenchResults(in))).c_str(), stdout);
    return 0;
}
