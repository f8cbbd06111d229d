// Start-up of ixa-admintool up to its first painted window, and the peak memory of the process.
//
// Each iteration starts the real program offscreen on a software token with --exit-after-first-paint
// and times it from the start of the process to the line it writes once the window has been painted
// (manual time). The peak resident set size of the whole run comes from wait4() and is reported as a
// counter, averaged over the iterations. A bare Qt dialog with a tree (minimal_dialog.cpp) is started in
// turn with the tool as the floor the tool is compared with.
//
// The tool keeps the drawings of its window in the user's cache folder: the first start draws them and
// the later ones read them back, as a user's starts do. Run with XDG_CACHE_HOME set to a folder that
// cannot be made (/nonexistent/cache) to measure starts that draw them every time.
#include "softtoken/admin.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string MakeTempDirectory(const char* name) {
    std::string pattern = (std::filesystem::temp_directory_path() / name).string() + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

// A token directory with one plugged token, and a runtime directory for the single-instance lock.
struct BenchEnvironment {
    BenchEnvironment()
        : tokens(MakeTempDirectory("ixa-app-bench-tokens")), runtime(MakeTempDirectory("ixa-app-bench-run")) {
        setenv("IXA_SOFTTOKEN_SCRYPT_N", "16", 1); // making the token is not what is measured
        softtoken::NewTokenSettings tokenSettings;
        tokenSettings.label = "Bench Token";
        tokenSettings.soPin = "87654321";
        tokenSettings.userPin = "123456";
        softtoken::CreateToken(tokens, tokenSettings);
    }
    ~BenchEnvironment() {
        std::error_code ignored;
        std::filesystem::remove_all(tokens, ignored);
        std::filesystem::remove_all(runtime, ignored);
    }

    std::vector<std::string> ChildEnvironment() const {
        std::vector<std::string> env;
        const auto replaced = [](std::string_view entry) {
            for (std::string_view name :
                 {"QT_QPA_PLATFORM=", "IXA_MIDDLEWARE=", "IXA_SOFTTOKEN_DIR=", "XDG_RUNTIME_DIR="}) {
                if (entry.substr(0, name.size()) == name) {
                    return true;
                }
            }
            return false;
        };
        for (char** e = environ; *e != nullptr; ++e) {
            if (!replaced(*e)) {
                env.emplace_back(*e);
            }
        }
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back(std::string("IXA_MIDDLEWARE=") + IXA_SOFTTOKEN_PATH);
        env.push_back("IXA_SOFTTOKEN_DIR=" + tokens);
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
        return env;
    }

    std::string tokens;
    std::string runtime;
};

const BenchEnvironment& Environment() {
    static const BenchEnvironment environment;
    return environment;
}

struct Run {
    bool ok = false;
    std::string problem;
    double secondsToFirstPaint = 0;
    long peakRssKiB = 0;
};

Run StartOnce(const std::vector<std::string>& extraArguments, const char* program = IXA_ADMINTOOL_PATH) {
    Run run;
    std::vector<std::string> arguments{program, "--exit-after-first-paint"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = Environment().ChildEnvironment();
    std::vector<char*> envp;
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) {
        run.problem = "pipe failed";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        run.problem = "cannot start " + arguments[0];
        return run;
    }

    std::string output;
    bool painted = false;
    char buffer[256];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
        if (!painted && output.find("first-paint\n") != std::string::npos) {
            painted = true;
            run.secondsToFirstPaint =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    close(out[0]);

    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.peakRssKiB = usage.ru_maxrss;
    if (!painted) {
        run.problem = "the program never reported its first paint";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        run.problem = "the program did not end cleanly";
    } else {
        run.ok = true;
    }
    return run;
}

void StartUp(benchmark::State& state, std::vector<std::string> arguments) {
    if (Environment().tokens.empty() || Environment().runtime.empty()) {
        state.SkipWithError("cannot create the temporary directories");
        return;
    }
    double peakSum = 0;
    long peakMax = 0;
    for (auto _ : state) {
        const Run run = StartOnce(arguments);
        if (!run.ok) {
            state.SkipWithError(run.problem.c_str());
            return;
        }
        state.SetIterationTime(run.secondsToFirstPaint);
        peakSum += static_cast<double>(run.peakRssKiB);
        peakMax = std::max(peakMax, run.peakRssKiB);
    }
    state.counters["peak_rss_MiB"] = benchmark::Counter(peakSum / 1024.0, benchmark::Counter::kAvgIterations);
    state.counters["peak_rss_max_MiB"] = static_cast<double>(peakMax) / 1024.0;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The tool and the bare dialog started in turn, so that both meet the same load: the ratios of their
// medians, time to first paint and peak memory. The iteration time is the tool's.
void StartUpAgainstTheFloor(benchmark::State& state) {
    if (Environment().tokens.empty() || Environment().runtime.empty()) {
        state.SkipWithError("cannot create the temporary directories");
        return;
    }
    std::vector<double> toolTimes, floorTimes, toolPeaks, floorPeaks;
    for (auto _ : state) {
        const Run tool = StartOnce({});
        const Run floor = StartOnce({}, IXA_MINIMAL_DIALOG_PATH);
        if (!tool.ok || !floor.ok) {
            state.SkipWithError((tool.ok ? floor : tool).problem.c_str());
            return;
        }
        state.SetIterationTime(tool.secondsToFirstPaint);
        toolTimes.push_back(tool.secondsToFirstPaint);
        floorTimes.push_back(floor.secondsToFirstPaint);
        toolPeaks.push_back(static_cast<double>(tool.peakRssKiB));
        floorPeaks.push_back(static_cast<double>(floor.peakRssKiB));
    }
    state.counters["floor_ms"] = Median(floorTimes) * 1000;
    state.counters["time_ratio"] = Median(toolTimes) / Median(floorTimes);
    state.counters["peak_MiB"] = Median(toolPeaks) / 1024;
    state.counters["floor_peak_MiB"] = Median(floorPeaks) / 1024;
    state.counters["peak_ratio"] = Median(toolPeaks) / Median(floorPeaks);
}

BENCHMARK(StartUpAgainstTheFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK_CAPTURE(StartUp, seven_entries, std::vector<std::string>{})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(StartUp, all_pages, std::vector<std::string>{"--all-pages"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

} // namespace

BENCHMARK_MAIN();
