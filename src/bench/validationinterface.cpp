// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chain.h>
#include <logging.h>
#include <scheduler.h>
#include <uint256.h>
#include <validationinterface.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

class BenchTipListener : public CValidationInterface
{
public:
    virtual ~BenchTipListener() = default;
    std::atomic<uint64_t> seen{0};

protected:
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override { seen.fetch_add(1, std::memory_order_relaxed); }
};

constexpr int kEventsPerBatch = 1000;

// Queued tip events raised on this thread and delivered to three listeners on the scheduler thread;
// range(0) switches the "validation" debug lines on.
void ValidationSignalsQueuedEvent(benchmark::State& state)
{
    const bool log_on = state.range(0) != 0;
    if (log_on) GetLogger().EnableCategory(VLog::VALIDATION);
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread{[&] { scheduler.RunServiceLoop(); }};
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    BenchTipListener listeners[3];
    for (auto& l : listeners) signals.RegisterValidationInterface(&l);
    uint256 hash{uint256::ONE};
    CBlockIndex index;
    index.phashBlock = &hash;

    for (auto _ : state) {
        for (int i = 0; i < kEventsPerBatch; ++i) signals.UpdatedBlockTip(&index, nullptr, false);
        signals.SyncWithValidationInterfaceQueue();
    }
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kEventsPerBatch, benchmark::Counter::kIsRate);

    scheduler.stop();
    signals.FlushCallbacks();
    signals.UnregisterAll();
    if (log_on) GetLogger().DisableCategory(VLog::VALIDATION);
}

} // namespace

BENCHMARK(ValidationSignalsQueuedEvent)->Arg(0)->Arg(1)->UseRealTime();
