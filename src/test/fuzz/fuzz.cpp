// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/fuzz/fuzz.h>

#include <chainparams.h>
#include <logging.h>
#include <util/chaintype.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// One registered target. Both entry points call `init` once, without a null check, before the
// first input, then `run` once per input, so state set up by `init` is shared by every input of
// the process.
struct FuzzTarget {
    FuzzTargetFn run;
    FuzzInitFn init;
};

// A function-local static is built on first use, so a registration made while another source
// file's statics are initialized still finds the map ready. `std::less<>` lets a string_view be
// looked up without building a string, and the ordering makes listings come out sorted by name.
std::map<std::string, FuzzTarget, std::less<>>& Targets()
{
    static std::map<std::string, FuzzTarget, std::less<>> targets;
    return targets;
}

// Null when no target has that name. The pointer stays good across later registrations, since
// inserting into a std::map does not move its entries.
const FuzzTarget* FindTarget(std::string_view name)
{
    const auto it = Targets().find(name);
    return it == Targets().end() ? nullptr : &it->second;
}

void ListTargets(std::ostream& out)
{
    for (const auto& [name, target] : Targets()) out << name << "\n";
}

} // namespace

void RegisterFuzzTarget(std::string_view name, FuzzTargetFn run, FuzzInitFn init)
{
    // `emplace` leaves an existing entry alone and returns false in `second`, so a name used twice
    // stops the program here instead of silently hiding one of the targets.
    const bool added = Targets().emplace(std::string{name}, FuzzTarget{run, init}).second;
    if (!added) {
        std::fprintf(stderr, "fuzz target %.*s is defined twice\n", static_cast<int>(name.size()), name.data());
        std::abort();
    }
}

// Aborts rather than throws: several targets run their checks inside try blocks, where an
// exception could be caught and taken for refused input.
void FuzzAssertionFailed(const char* expr, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, expr);
    std::abort();
}

void FuzzInitCommon()
{
    // Nothing is printed, and nothing piles up in the start-up buffer either.
    GetLogger().m_to_console = false;
    GetLogger().m_to_file = false;
    GetLogger().StartLogging();
    // Targets that need more wrap this function in their own init, as InitDescriptor does before
    // starting ECC.
    SelectChainParams(ChainType::MAIN);
}

#if defined(TW_FUZZ_LIBFUZZER)

namespace {
const FuzzTarget* g_target{nullptr};
} // namespace

// libFuzzer: the environment variable FUZZ names the target.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    const char* name = std::getenv("FUZZ");
    // The null test comes first because a string_view must not be built from a null pointer.
    g_target = name ? FindTarget(name) : nullptr;
    if (!g_target) {
        std::cerr << "Set FUZZ to one of these targets:\n";
        ListTargets(std::cerr);
        std::exit(EXIT_FAILURE);
    }
    g_target->init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_target->run(FuzzBuffer{data, size});
    return 0;
}

#else

namespace {

/** The files under each path (a file, or a folder searched recursively), in name order. */
std::vector<std::filesystem::path> InputFiles(const std::vector<std::string>& paths)
{
    std::vector<std::filesystem::path> files;
    for (const auto& p : paths) {
        if (std::filesystem::is_directory(p)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(p)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
        } else {
            files.emplace_back(p);
        }
    }
    // Directory iteration has no specified order; sorting makes replays repeatable. The sort spans
    // all paths, so argument order is not kept, and a file reached twice is run twice.
    std::sort(files.begin(), files.end());
    return files;
}

int Usage()
{
    std::cerr << "Usage: fuzz_replay TARGET PATH...   run every input file under the paths once\n"
                 "       fuzz_replay --list            name the targets\n"
                 "       fuzz_replay --check-corpus DIR  every target has inputs in DIR/<target>/ and every folder a target\n";
    return EXIT_FAILURE;
}

// Checks both directions and reports every mismatch before failing. Plain files directly under
// `root` are ignored.
int CheckCorpus(const std::filesystem::path& root)
{
    int problems = 0;
    for (const auto& [name, target] : Targets()) {
        const auto dir = root / name;
        // `is_directory` goes first, since `is_empty` throws on a path that does not exist.
        if (!std::filesystem::is_directory(dir) || std::filesystem::is_empty(dir)) {
            std::cerr << "target " << name << " has no inputs in " << dir << "\n";
            ++problems;
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        if (entry.is_directory() && !FindTarget(entry.path().filename().string())) {
            std::cerr << "folder " << entry.path() << " belongs to no target\n";
            ++problems;
        }
    }
    return problems == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--list") {
        ListTargets(std::cout);
        return EXIT_SUCCESS;
    }
    // Matched before the replay form, which also takes two arguments: `--check-corpus DIR` would
    // otherwise be looked up as a target name.
    if (args.size() == 2 && args[0] == "--check-corpus") return CheckCorpus(args[1]);
    if (args.size() < 2) return Usage();
    const FuzzTarget* target = FindTarget(args[0]);
    if (!target) {
        std::cerr << "Unknown fuzz target " << args[0] << "; the targets are:\n";
        ListTargets(std::cerr);
        return EXIT_FAILURE;
    }
    const auto files = InputFiles({args.begin() + 1, args.end()});
    // An empty folder is a failure, so a replay that ran nothing cannot pass for a success.
    if (files.empty()) {
        std::cerr << "No inputs for " << args[0] << "\n";
        return EXIT_FAILURE;
    }
    target->init();
    for (const auto& file : files) {
        // The name goes out first, so that a crash report names the input that caused it.
        std::cerr << "replaying " << file.string() << "\n";
        std::ifstream in{file, std::ios::binary};
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
        target->run(FuzzBuffer{bytes.data(), bytes.size()});
    }
    // Reached only if no input aborted the process.
    std::cout << args[0] << ": " << files.size() << " inputs replayed\n";
    return EXIT_SUCCESS;
}

#endif
