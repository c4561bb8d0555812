// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// JSON-RPC over HTTP end to end: the server runs in this process on loopback, clients keep their
// connections alive and call `uptime` with Basic credentials, as a monitoring client would.

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/settings.h>
#include <httprpc.h>
#include <httpserver.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include <bench/util/rpc_http.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

/** Holds a worker until released, so that the work queue can be filled. */
struct BenchRpcHold {
    std::mutex mutex;
    std::condition_variable cond;
    int entered{0};
    bool open{false};
};
BenchRpcHold g_bench_rpc_hold;

const CRPCCommand& BenchRpcHoldCommand()
{
    static const CRPCCommand command{"bench", "benchhold", [](const JSONRPCRequest& req, UniValue& result, bool) {
                                         if (req.mode == JSONRPCRequest::HELP) throw std::runtime_error("benchhold");
                                         if (req.mode == JSONRPCRequest::ARG_MAP) {
                                             result = UniValue{UniValue::VARR};
                                             return true;
                                         }
                                         std::unique_lock lock{g_bench_rpc_hold.mutex};
                                         ++g_bench_rpc_hold.entered;
                                         g_bench_rpc_hold.cond.notify_all();
                                         g_bench_rpc_hold.cond.wait(lock, [] { return g_bench_rpc_hold.open; });
                                         result = UniValue{true};
                                         return true;
                                     }, {}, 0x6403};
    return command;
}

/** CPU time so far of the server's event loop threads ("http" and "httploop.N", with the process's
 *  prefix), in nanoseconds: on a busy machine wall-clock figures say little, this says what a
 *  request costs the threads that every request passes through. */
uint64_t BenchRpcEventThreadCpuNs()
{
    uint64_t total{0};
    DIR* dir{::opendir("/proc/self/task")};
    if (!dir) return 0;
    while (const dirent* entry{::readdir(dir)}) {
        if (entry->d_name[0] == '.') continue;
        const std::string task{std::string{"/proc/self/task/"} + entry->d_name};
        std::ifstream comm_file{task + "/comm"};
        std::string comm;
        std::getline(comm_file, comm);
        const bool event_loop{comm == "http" || comm.ends_with("-http") || comm.find("httploop.") != std::string::npos};
        if (!event_loop) continue;
        std::ifstream sched_file{task + "/schedstat"};
        uint64_t on_cpu_ns{0};
        if (sched_file >> on_cpu_ns) total += on_cpu_ns;
    }
    ::closedir(dir);
    return total;
}

/** Shared by the client threads of one run. */
struct BenchRpcRun {
    std::optional<BenchRpcServer> server;
    std::mutex mutex;
    std::vector<double> latencies_us;
    std::atomic<int> finished{0};
    uint64_t event_thread_cpu_start_ns{0};
    uint64_t process_cpu_start_ns{0};
    std::atomic<uint64_t> client_cpu_ns{0};
};
BenchRpcRun g_bench_rpc_run;

uint64_t BenchRpcCpuNs(clockid_t clock)
{
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
}

double BenchRpcPercentile(std::vector<double>& sorted, double p)
{
    if (sorted.empty()) return 0;
    const size_t index{std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))};
    return sorted[index];
}

/** `uptime` round trips, each client thread on its own keep-alive connection, -rpcthreads=16. */
void HttpRpcUptimeRoundTrip(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_bench_rpc_run.server.emplace(/*threads=*/16, /*queue_depth=*/64);
        g_bench_rpc_run.latencies_us.clear();
        g_bench_rpc_run.finished = 0;
        g_bench_rpc_run.event_thread_cpu_start_ns = BenchRpcEventThreadCpuNs();
        g_bench_rpc_run.client_cpu_ns = 0;
        g_bench_rpc_run.process_cpu_start_ns = BenchRpcCpuNs(CLOCK_PROCESS_CPUTIME_ID);
    }
    std::optional<BenchRpcConnection> conn;
    const std::string request{BenchRpcServer::Request(R"({"jsonrpc":"2.0","method":"uptime","id":1})")};
    std::vector<double> latencies;
    const uint64_t client_cpu_start_ns{BenchRpcCpuNs(CLOCK_THREAD_CPUTIME_ID)};
    for (auto _ : state) {
        if (!conn) conn.emplace(g_bench_rpc_run.server->port);
        const auto t0{std::chrono::steady_clock::now()};
        if (!conn->Send(request) || conn->ReadStatus() != 200) {
            state.SkipWithError("request failed");
            break;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    conn.reset();
    g_bench_rpc_run.client_cpu_ns += BenchRpcCpuNs(CLOCK_THREAD_CPUTIME_ID) - client_cpu_start_ns;
    {
        std::lock_guard lock{g_bench_rpc_run.mutex};
        g_bench_rpc_run.latencies_us.insert(g_bench_rpc_run.latencies_us.end(), latencies.begin(), latencies.end());
    }
    ++g_bench_rpc_run.finished;
    state.SetItemsProcessed(static_cast<int64_t>(latencies.size()));
    if (state.thread_index() == 0) {
        while (g_bench_rpc_run.finished < state.threads()) std::this_thread::yield();
        const uint64_t event_thread_ns{BenchRpcEventThreadCpuNs() - g_bench_rpc_run.event_thread_cpu_start_ns};
        const uint64_t process_ns{BenchRpcCpuNs(CLOCK_PROCESS_CPUTIME_ID) - g_bench_rpc_run.process_cpu_start_ns};
        std::vector<double> all{std::move(g_bench_rpc_run.latencies_us)};
        std::sort(all.begin(), all.end());
        state.counters["median_us"] = BenchRpcPercentile(all, 0.5);
        state.counters["p99_us"] = BenchRpcPercentile(all, 0.99);
        if (!all.empty()) {
            const double requests{static_cast<double>(all.size())};
            state.counters["evthread_cpu_us_per_req"] = static_cast<double>(event_thread_ns) / 1000.0 / requests;
            // Everything the process spent per request (server and clients), and the clients' share:
            // the clients must not be what limits the figure.
            state.counters["cpu_us_per_req"] = static_cast<double>(process_ns) / 1000.0 / requests;
            state.counters["client_cpu_us_per_req"] = static_cast<double>(g_bench_rpc_run.client_cpu_ns.load()) / 1000.0 / requests;
        }
        g_bench_rpc_run.server.reset();
    }
}

/** The 503 answer while the one worker is busy and the queue of one is full. */
void HttpRpcRefusalWithQueueFull(benchmark::State& state)
{
    static std::once_flag registered;
    std::call_once(registered, [] { g_rpc_command_table.appendCommand("benchhold", &BenchRpcHoldCommand()); });
    BenchRpcServer server{/*threads=*/1, /*queue_depth=*/1};
    {
        std::lock_guard lock{g_bench_rpc_hold.mutex};
        g_bench_rpc_hold.entered = 0;
        g_bench_rpc_hold.open = false;
    }
    const std::string hold{BenchRpcServer::Request(R"({"method":"benchhold","id":1})")};
    BenchRpcConnection busy{server.port};
    busy.Send(hold);
    {
        std::unique_lock lock{g_bench_rpc_hold.mutex};
        if (!g_bench_rpc_hold.cond.wait_for(lock, std::chrono::seconds{10}, [] { return g_bench_rpc_hold.entered == 1; })) {
            state.SkipWithError("the worker never took the request");
            return;
        }
    }
    BenchRpcConnection queued{server.port};
    queued.Send(hold);
    // Time for the event thread to queue it; a request measured before would wait for the worker.
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    const std::string uptime{BenchRpcServer::Request(R"({"method":"uptime","id":1})")};
    std::optional<BenchRpcConnection> conn;
    std::vector<double> latencies;
    for (auto _ : state) {
        if (!conn) conn.emplace(server.port);
        const auto t0{std::chrono::steady_clock::now()};
        const bool sent{conn->Send(uptime)};
        const int status{sent ? conn->ReadStatus() : -1};
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (status == -1) {
            conn.reset(); // closed by the server: reconnect outside the measured part
            continue;
        }
        if (status != 503) {
            state.SkipWithError("expected 503");
            break;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = BenchRpcPercentile(latencies, 0.5);
    state.counters["p99_us"] = BenchRpcPercentile(latencies, 0.99);
    {
        std::lock_guard lock{g_bench_rpc_hold.mutex};
        g_bench_rpc_hold.open = true;
    }
    g_bench_rpc_hold.cond.notify_all();
    busy.ReadStatus();
    queued.ReadStatus();
}

BENCHMARK(HttpRpcUptimeRoundTrip)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(HttpRpcRefusalWithQueueFull)->UseRealTime();

} // namespace
