#ifndef TARNWICK_CHECKQUEUE_H
#define TARNWICK_CHECKQUEUE_H

#include <logging.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/threadnames.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

/**
 * Queue of checks run in parallel by a fixed set of worker threads and by the
 * thread that waits for them (the master). A check is a callable that returns
 * an empty optional on success and an R describing the failure otherwise. The
 * first failure recorded wins; checks still pending after a failure are only
 * counted down, not run.
 */
template <typename T, typename R = std::remove_cvref_t<decltype(std::declval<T>()().value())>>
class CCheckQueue
{
private:
    StdMutex m_mutex;
    std::condition_variable m_worker_cv;
    std::condition_variable m_master_cv;
    std::vector<T> m_queue;
    int m_idle{0};
    int m_total{0};
    std::optional<R> m_result;
    unsigned int m_todo{0};
    const unsigned int m_batch_size;
    std::vector<std::thread> m_workers;
    bool m_request_stop{false};

    std::optional<R> Loop(bool master)
    {
        std::condition_variable& cond = master ? m_master_cv : m_worker_cv;
        std::vector<T> vChecks;
        vChecks.reserve(m_batch_size);
        unsigned int nNow = 0;
        std::optional<R> local_result;
        bool do_work;
        while (true) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (nNow) {
                    if (local_result.has_value() && !m_result.has_value()) {
                        std::swap(local_result, m_result);
                    }
                    m_todo -= nNow;
                    if (m_todo == 0 && !master) {
                        // This thread finished the last outstanding check.
                        m_master_cv.notify_one();
                    }
                } else {
                    ++m_total;
                }
                while (m_queue.empty() && !m_request_stop) {
                    if (master && m_todo == 0) {
                        --m_total;
                        std::optional<R> to_return = std::move(m_result);
                        m_result = std::nullopt;
                        return to_return;
                    }
                    ++m_idle;
                    cond.wait(lock);
                    --m_idle;
                }
                if (m_request_stop) {
                    return std::nullopt;
                }
                // Smaller batches as the queue empties, so that all threads finish together.
                const unsigned int share = static_cast<unsigned int>(m_queue.size()) /
                                           static_cast<unsigned int>(m_total + m_idle + 1);
                nNow = std::max(1U, std::min(m_batch_size, share));
                auto start_it = m_queue.end() - nNow;
                vChecks.assign(std::make_move_iterator(start_it), std::make_move_iterator(m_queue.end()));
                m_queue.erase(start_it, m_queue.end());
                do_work = !m_result.has_value();
            }
            if (do_work) {
                for (T& check : vChecks) {
                    local_result = check();
                    if (local_result.has_value()) break;
                }
            }
            vChecks.clear();
        }
    }

public:
    /** Held by the control of the block being checked, so one block at a time uses the queue. */
    Mutex m_control_mutex;

    CCheckQueue(unsigned int batch_size, int worker_threads_num)
        : m_batch_size(batch_size)
    {
        LogInfo("Script verification uses %d additional threads\n", worker_threads_num);
        m_workers.reserve(std::max(0, worker_threads_num));
        for (int n = 0; n < worker_threads_num; ++n) {
            m_workers.emplace_back([this, n]() {
                RenameThread(strprintf("scriptch.%i", n));
                Loop(/*master=*/false);
            });
        }
    }

    CCheckQueue(const CCheckQueue&) = delete;
    CCheckQueue& operator=(const CCheckQueue&) = delete;

    /** Join the workers' work until every added check is done; the first failure, if any. */
    std::optional<R> Complete() { return Loop(/*master=*/true); }

    /** Queue checks (moved in). An empty vector changes nothing and wakes nobody. */
    void Add(std::vector<T>&& vChecks)
    {
        if (vChecks.empty()) return;
        const size_t n = vChecks.size();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.insert(m_queue.end(), std::make_move_iterator(vChecks.begin()),
                           std::make_move_iterator(vChecks.end()));
            m_todo += static_cast<unsigned int>(n);
        }
        if (n == 1) {
            m_worker_cv.notify_one();
        } else {
            m_worker_cv.notify_all();
        }
    }

    bool HasThreads() const { return !m_workers.empty(); }
    //! Fixed at construction, so it may be read without a lock.
    size_t WorkerCount() const { return m_workers.size(); }

    ~CCheckQueue()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_request_stop = true;
        }
        m_worker_cv.notify_all();
        for (std::thread& t : m_workers) t.join();
    }
};

/**
 * Scoped use of a check queue for one block. Destroying it without an explicit
 * Complete() still waits for every added check, so no worker runs a check after
 * its data is gone.
 */
template <typename T, typename R = std::remove_cvref_t<decltype(std::declval<T>()().value())>>
class CCheckQueueControl
{
private:
    CCheckQueue<T, R>* const m_queue;
    bool m_done{false};

public:
    CCheckQueueControl() = delete;
    CCheckQueueControl(const CCheckQueueControl&) = delete;
    CCheckQueueControl& operator=(const CCheckQueueControl&) = delete;

    explicit CCheckQueueControl(CCheckQueue<T, R>* const queue) : m_queue(queue)
    {
        if (m_queue) m_queue->m_control_mutex.lock();
    }

    std::optional<R> Complete()
    {
        std::optional<R> result;
        if (m_queue) result = m_queue->Complete();
        m_done = true;
        return result;
    }

    void Add(std::vector<T>&& vChecks)
    {
        if (m_queue) m_queue->Add(std::move(vChecks));
    }

    ~CCheckQueueControl()
    {
        if (!m_done && m_queue) m_queue->Complete();
        if (m_queue) m_queue->m_control_mutex.unlock();
    }
};

#endif // TARNWICK_CHECKQUEUE_H
