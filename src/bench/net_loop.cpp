// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <consensus/flexcap.h>
#include <crypto/chacha20.h>
#include <key.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <scheduler.h>
#include <util/chaintype.h>
#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

/** The benchmarks' way into the manager: they publish peer records themselves and time single
 *  passes of the socket loop. */
struct ConnmanTestAccess {
    static void AddNode(CConnman& connman, CNode& node)
    {
        node.AddRef();
        {
            LOCK(connman.m_nodes_mutex);
            connman.m_nodes.push_back(&node);
        }
        // As a new outbound connection does: the loop's wait under way does not watch the socket.
        connman.WakeSocketHandler();
    }
    /** A pass of the socket loop without its wait: what the loop costs beyond sleeping. */
    static void PassWithoutWait(CConnman& connman)
    {
        const PeerListSnapshot snapshot{connman};
        Sock::EventsPerSock events{connman.GenerateWaitSockets(snapshot.Nodes())};
        if (!events.empty()) (void)events.begin()->first->WaitMany(std::chrono::milliseconds{0}, events);
        connman.SocketHandlerConnected(snapshot.Nodes(), events);
    }
};

namespace {

constexpr size_t NET_LOOP_BENCH_MIB{1 << 20};
constexpr int NET_LOOP_BENCH_BATCH{16};

/** CPU time used so far by every thread of this process, in milliseconds. */
double NetLoopBenchProcessCpuMs()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

/** CPU time used so far, in milliseconds, by the threads of this process that may run only on the
 *  given core: the threads of one manager when the benchmark starts them apart. Read from the
 *  kernel's per-thread totals, in clock ticks. */
double NetLoopBenchCoreCpuMs(int cpu)
{
    double ms{0};
    const long ticks_per_s{::sysconf(_SC_CLK_TCK)};
    DIR* dir{::opendir("/proc/self/task")};
    if (!dir || ticks_per_s <= 0) {
        if (dir) ::closedir(dir);
        return 0;
    }
    while (const dirent* entry{::readdir(dir)}) {
        const pid_t tid{static_cast<pid_t>(std::atoi(entry->d_name))};
        if (tid <= 0) continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(tid, sizeof(set), &set) != 0 || CPU_COUNT(&set) != 1 || !CPU_ISSET(cpu, &set)) continue;
        std::ifstream stat{"/proc/self/task/" + std::string{entry->d_name} + "/stat"};
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The fields after the command name, which is in parentheses and may hold spaces.
        const size_t close{line.rfind(')')};
        if (close == std::string::npos) continue;
        std::istringstream fields{line.substr(close + 2)};
        std::string field;
        unsigned long long utime{0}, stime{0};
        // State is field 3 of the line; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        ms += static_cast<double>(utime + stime) * 1e3 / static_cast<double>(ticks_per_s);
    }
    ::closedir(dir);
    return ms;
}

/** The network settings of the loop benchmarks. */
struct NetLoopBenchContext {
    NetLoopBenchContext()
    {
        SelectChainParams(ChainType::REGTEST);
        SetFlexCapCurrent(20'000'000);
        g_listen = false;
    }
    NetLoopBenchContext(const NetLoopBenchContext&) = delete;
    NetLoopBenchContext& operator=(const NetLoopBenchContext&) = delete;
};

std::pair<std::shared_ptr<Sock>, std::shared_ptr<Sock>> NetLoopBenchTcpPair()
{
    const int listen_fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd, 1) != 0 || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("listen failed");
    }
    const int connect_fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (connect_fd < 0 || ::connect(connect_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        throw std::runtime_error("connect failed");
    }
    const int accept_fd{::accept(listen_fd, nullptr, nullptr)};
    ::close(listen_fd);
    if (accept_fd < 0) throw std::runtime_error("accept failed");
    // As the node sets up its connections: no delay waiting to fill segments.
    const int on{1};
    for (int fd : {connect_fd, accept_fd}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return {std::make_shared<Sock>(connect_fd), std::make_shared<Sock>(accept_fd)};
}

/** Pushes "block" messages while any are owed and the peer is not paused; counts what arrives. */
class NetLoopBenchEvents final : public NetEventsInterface
{
public:
    CConnman* m_connman{nullptr};
    std::atomic<int> m_owed{0};
    std::atomic<int> m_received{0};
    const std::vector<unsigned char> m_payload = std::vector<unsigned char>(NET_LOOP_BENCH_MIB, 0x42);

    void RegisterPeer(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasDesiredServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode* pnode, std::atomic<bool>&) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex)
    {
        auto polled{pnode->PollMessage()};
        if (!polled) return false;
        if (polled->first.m_type == "block") {
            ++m_received;
            m_received.notify_all();
        }
        return polled->second;
    }
    bool SendMessages(CNode* pnode) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex)
    {
        while (!pnode->m_pause_send && m_owed > 0) {
            --m_owed;
            CSerializedNetMsg msg;
            msg.m_type = "block";
            msg.data = m_payload;
            m_connman->PushMessage(pnode, std::move(msg));
        }
        return true;
    }
};

/** Starts the two managers with the threads of each on a core of its own, as two nodes on two
 *  machines would run: left to itself the scheduler keeps threads that wake each other on one core,
 *  and the sender's encryption then takes turns with the receiver's decryption. The threads inherit
 *  the CPU set of the thread that starts them; with fewer than two usable cores both start as they
 *  are. */
bool NetLoopBenchStartApart(CConnman& a, CConnman& b, CScheduler& scheduler, const CConnman::Options& opts_a,
                            const CConnman::Options& opts_b, std::vector<int>& cpus)
{
    cpu_set_t original;
    CPU_ZERO(&original);
    cpus.clear();
    if (::sched_getaffinity(0, sizeof(original), &original) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
            if (CPU_ISSET(cpu, &original)) cpus.push_back(cpu);
        }
    }
    const auto start_on = [&](CConnman& connman, const CConnman::Options& opts, size_t index) {
        if (cpus.size() < 2) return connman.Start(scheduler, opts);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[index], &one);
        ::sched_setaffinity(0, sizeof(one), &one);
        const bool started{connman.Start(scheduler, opts)};
        ::sched_setaffinity(0, sizeof(original), &original);
        return started;
    };
    const bool started{start_on(a, opts_a, 0) && start_on(b, opts_b, 1)};
    if (cpus.size() < 2) cpus.clear();
    return started;
}

CConnman::Options NetLoopBenchOpts(NetEventsInterface& events)
{
    CConnman::Options opts;
    opts.m_msgproc = &events;
    opts.m_max_automatic_connections = 125;
    opts.m_use_addrman_outgoing = false;
    opts.m_send_buffer_max_size = 1'000'000;
    opts.m_receive_flood_size = 5'000'000;
    return opts;
}

// Two started managers joined over loopback TCP; one sends 1 MiB "block" messages back to back
// through its message handler, the other's socket loop and handler take them in. Bytes per second
// is the throughput of one connection. Run it on at least two cores (`taskset -c 4,5`): the
// sending manager's threads take the first, the receiving manager's the second.
void ConnmanLoopbackBlocks1MiB(benchmark::State& state)
{
    const NetLoopBenchContext context;
    BenchTempDir dir{"netloop"};
    g_args_manager.ForceSetting("-datadir", fs::PathToString(dir.path));
    g_args_manager.ResetPathCache();
    fs::create_directories(g_args_manager.DataDirPath(/*net_specific=*/true));
    {
        NetGroupManager netgroup{{}};
        AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
        NetLoopBenchEvents events_a, events_b;
        CConnman a{1, 2, addrman, netgroup, Params()};
        CConnman b{3, 4, addrman, netgroup, Params()};
        events_a.m_connman = &a;
        events_b.m_connman = &b;
        CScheduler scheduler;
        std::vector<int> cpus;
        if (!NetLoopBenchStartApart(a, b, scheduler, NetLoopBenchOpts(events_a), NetLoopBenchOpts(events_b), cpus)) {
            state.SkipWithError("start failed");
            return;
        }
        auto [sock_a, sock_b]{NetLoopBenchTcpPair()};
        auto* node_a{new CNode(0, sock_a, CAddress{LookupNumeric("127.0.0.1", 1), NODE_NETWORK}, 0, 0, CService{}, "",
                               ConnectionType::OUTBOUND_FULL_RELAY, false, 0)};
        auto* node_b{new CNode(1, sock_b, CAddress{LookupNumeric("127.0.0.1", 2), NODE_NETWORK}, 0, 0, CService{}, "",
                               ConnectionType::INBOUND, false, 0)};
        ConnmanTestAccess::AddNode(a, *node_a);
        ConnmanTestAccess::AddNode(b, *node_b);

        int expected{0};
        const double cpu_start_ms{NetLoopBenchProcessCpuMs()};
        const double sender_start_ms{cpus.empty() ? 0 : NetLoopBenchCoreCpuMs(cpus[0])};
        const double receiver_start_ms{cpus.empty() ? 0 : NetLoopBenchCoreCpuMs(cpus[1])};
        for (auto _ : state) {
            expected += NET_LOOP_BENCH_BATCH;
            events_a.m_owed += NET_LOOP_BENCH_BATCH;
            a.WakeMessageHandler();
            // Sleeps rather than spins: a spinning waiter takes the cores from the threads measured.
            for (int got{events_b.m_received.load()}; got < expected; got = events_b.m_received.load()) {
                events_b.m_received.wait(got);
            }
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * NET_LOOP_BENCH_BATCH * NET_LOOP_BENCH_MIB);
        // What a MiB costs both managers together (the waiting main thread uses next to nothing): on
        // a busy machine the wall-clock rate says how much of the cores the threads got, this says
        // what the work itself costs.
        if (state.iterations() > 0) {
            const double mib{static_cast<double>(state.iterations() * NET_LOOP_BENCH_BATCH)};
            state.counters["cpu_ms_per_MiB"] = (NetLoopBenchProcessCpuMs() - cpu_start_ms) / mib;
            // Each manager's share: the busier one bounds the rate the connection reaches when each
            // has a core to itself, which a loaded machine's wall clock does not show.
            if (!cpus.empty()) {
                const double sender{(NetLoopBenchCoreCpuMs(cpus[0]) - sender_start_ms) / mib};
                const double receiver{(NetLoopBenchCoreCpuMs(cpus[1]) - receiver_start_ms) / mib};
                state.counters["sender_cpu_ms_per_MiB"] = sender;
                state.counters["receiver_cpu_ms_per_MiB"] = receiver;
                if (std::max(sender, receiver) > 0) {
                    state.counters["MBps_at_full_cores"] = static_cast<double>(NET_LOOP_BENCH_MIB) / 1e3 / std::max(sender, receiver);
                }
            }
        }
        a.Interrupt();
        b.Interrupt();
        a.Stop();
        b.Stop();
    }
    g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.erase("datadir"); });
    g_args_manager.ResetPathCache();
}
BENCHMARK(ConnmanLoopbackBlocks1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pass of the socket loop over 100 connected but idle peers, the readiness wait not counted.
void ConnmanSocketPass100IdlePeers(benchmark::State& state)
{
    const NetLoopBenchContext context;
    NetGroupManager netgroup{{}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    NetLoopBenchEvents events;
    CConnman connman{1, 2, addrman, netgroup, Params()};
    connman.Init(NetLoopBenchOpts(events));
    std::vector<std::shared_ptr<Sock>> remote_ends;
    for (NodeId id = 0; id < 100; ++id) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        remote_ends.push_back(std::make_shared<Sock>(fds[1]));
        // Inbound peers that have said nothing yet: waited on for reading only.
        auto* node{new CNode(id, std::make_shared<Sock>(fds[0]), CAddress{LookupNumeric("127.0.0.1", 1000 + id), NODE_NETWORK},
                             0, 0, CService{}, "", ConnectionType::INBOUND, false, 0)};
        ConnmanTestAccess::AddNode(connman, *node);
    }
    for (auto _ : state) ConnmanTestAccess::PassWithoutWait(connman);
    connman.Stop();
}
BENCHMARK(ConnmanSocketPass100IdlePeers)->Unit(benchmark::kMicrosecond);

} // namespace
