// Warm language lookups (an early, a middle, the last and a missing key), a cold load of the language file, and the
// unlock code. Uses the language file the build puts beside the programs, with the built-in key.
#include "text/lang_text.h"
#include "text/settings.h"
#include "text/unlock_code.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace {

// Settings of the run: no configuration files, the built file, a private temporary folder.
struct BenchEnvironment {
    BenchEnvironment() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ixa-text-bench.XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            dir = pattern;
        }
        const auto exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_DIRS", dir.c_str(), 1);
        setenv("TMPDIR", dir.c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR"); // the clear copy goes to a folder of its own under `dir`
        setenv("IXA_LANGUAGE_FILE", (exeDir / "lang" / "quvex_VN.lng").c_str(), 1);
        unsetenv("IXA_PROGRAM_KEY1");
        unsetenv("IXA_PROGRAM_KEY2");
        ReloadSettings();
        ResetLangTextCacheForTests();
    }
    ~BenchEnvironment() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
};

BenchEnvironment& Environment() {
    static BenchEnvironment env;
    return env;
}

void WarmLookup(benchmark::State& state, std::u16string_view key) {
    Environment();
    if (LangText(kLanguageFile, key).empty()) {
        state.SkipWithError("the language file beside the program has no such text");
        return;
    }
    for (auto _ : state) {
        std::u16string text = LangText(kLanguageFile, key);
        benchmark::DoNotOptimize(text);
    }
}

void BM_LangTextWarmEarlyKey(benchmark::State& state) {
    WarmLookup(state, u"2=");
}
void BM_LangTextWarmLateKey(benchmark::State& state) {
    WarmLookup(state, u"207=");
}
void BM_LangTextWarmLastKey(benchmark::State& state) {
    WarmLookup(state, u"461=");
}
// A key the file lacks: the lookup that used to cost a search of the whole text.
void BM_LangTextWarmMissingKey(benchmark::State& state) {
    Environment();
    if (LangText(kLanguageFile, u"2=").empty()) {
        state.SkipWithError("no language file beside the program");
        return;
    }
    for (auto _ : state) {
        std::u16string text = LangText(kLanguageFile, u"99999=");
        benchmark::DoNotOptimize(text);
    }
}

void BM_LangTextColdLoad(benchmark::State& state) {
    Environment();
    for (auto _ : state) {
        ResetLangTextCacheForTests();
        std::u16string text = LangText(kLanguageFile, u"90=");
        benchmark::DoNotOptimize(text);
    }
}

void BM_MakeUnlockCode(benchmark::State& state) {
    Environment();
    for (auto _ : state) {
        UnlockCodeResult result = MakeUnlockCode(u"12345678", u"ABCDEFGH");
        benchmark::DoNotOptimize(result);
    }
}

BENCHMARK(BM_LangTextWarmEarlyKey);
BENCHMARK(BM_LangTextWarmLateKey);
BENCHMARK(BM_LangTextWarmLastKey);
BENCHMARK(BM_LangTextWarmMissingKey);
BENCHMARK(BM_LangTextColdLoad);
BENCHMARK(BM_MakeUnlockCode);

} // namespace

BENCHMARK_MAIN();
