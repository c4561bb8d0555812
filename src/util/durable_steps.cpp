// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/durable_steps.h>

#include <atomic>

namespace util {
namespace {
std::atomic<DurableStepObserver> g_durable_step_observer{nullptr};
} // namespace

void SetDurableStepObserver(DurableStepObserver observer)
{
    g_durable_step_observer.store(observer);
}

void NoteDurableStep(DurableStep step, const fs::path& path)
{
    if (const DurableStepObserver observer = g_durable_step_observer.load(std::memory_order_relaxed)) observer(step, path);
}
} // namespace util
