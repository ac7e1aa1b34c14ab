// The PAC evaluator alone, timed: for a script file, `runs` times over, start the child, load the
// script and ask it as a run would (through RunPac: the first host, the same address again, which
// the run answers from what it kept, and a second host), then end the child. One line per run,
// the times in microseconds:
//   start=N load=N first=N cached=N second=N end=N
// Prints figures only; the bench script reads them. Usage: kestrun_pac_bench SCRIPT RUNS

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "agent-installer/installer/proxy_auto_config.h"
#include "netproxy/pac_evaluator.h"

namespace {

using Clock = std::chrono::steady_clock;

long long micros(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

/// The run's two addresses: the version service's, then the package server's.
constexpr const char* kFirstUrl = "https://versions.prod.tarvex.example/";
constexpr const char* kFirstHost = "versions.prod.tarvex.example";
constexpr const char* kSecondUrl = "https://files.tarvex.example/";
constexpr const char* kSecondHost = "files.tarvex.example";

bool ask(kestrun::RunPac& pac, const char* url, const char* host) {
    kestrun::PacLookup lookup = pac.Find(url, host);
    if (!lookup.error.empty()) {
        std::fprintf(stderr, "kestrun_pac_bench: %s: %s\n", url, lookup.error.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kestrun_pac_bench SCRIPT RUNS\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "kestrun_pac_bench: cannot open %s\n", argv[1]);
        return 2;
    }
    const std::string script((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
    const int runs = std::atoi(argv[2]);
    for (int run = 0; run < runs; ++run) {
        const Clock::time_point t0 = Clock::now();
        std::string error;
        std::unique_ptr<kestrun::netproxy::PacEvaluator> evaluator =
            kestrun::netproxy::PacEvaluator::Start({"192.0.2.10", {"192.0.2.10"}}, error);
        if (!evaluator) {
            std::fprintf(stderr, "kestrun_pac_bench: start: %s\n", error.c_str());
            return 1;
        }
        const Clock::time_point t1 = Clock::now();
        if (std::string loadError = evaluator->Load(script); !loadError.empty()) {
            std::fprintf(stderr, "kestrun_pac_bench: load: %s\n", loadError.c_str());
            return 1;
        }
        const Clock::time_point t2 = Clock::now();
        // No fallback: an evaluator failure is reported rather than hidden behind DIRECT.
        auto pac = std::make_unique<kestrun::RunPac>("bench", false, std::move(evaluator));
        if (!ask(*pac, kFirstUrl, kFirstHost)) return 1;
        const Clock::time_point t3 = Clock::now();
        if (!ask(*pac, kFirstUrl, kFirstHost)) return 1;
        const Clock::time_point t4 = Clock::now();
        if (!ask(*pac, kSecondUrl, kSecondHost)) return 1;
        const Clock::time_point t5 = Clock::now();
        pac.reset();
        const Clock::time_point t6 = Clock::now();
        std::printf("start=%lld load=%lld first=%lld cached=%lld second=%lld end=%lld\n",
                    micros(t0, t1), micros(t1, t2), micros(t2, t3), micros(t3, t4), micros(t4, t5),
                    micros(t5, t6));
        std::fflush(stdout);
    }
    return 0;
}
