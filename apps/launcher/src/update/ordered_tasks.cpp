/*
 * Runs tasks on a fixed set of threads and settles their results in start order. The caller
 * alternates ready and start; start queues a numbered job, run executes it with the mutex released
 * and files the result, and settle consumes results for as long as the next index is present. One
 * mutex guards the queue, counters, tags and results. `work_` wakes the workers, and
 * `finished_one_` wakes the caller.
 */
#include "update/ordered_tasks.h"

#include <exception>

namespace launcher {

// With 4 threads and `ahead` 2 the limit is 6 unfinished tasks. `limit_` is computed from
// `threads_`, so `threads_` must stay declared before it.
OrderedTasks::OrderedTasks(std::size_t threads, std::function<void(std::size_t)> succeeded, std::size_t ahead)
    : succeeded_(std::move(succeeded)), threads_(threads == 0 ? 1 : threads), limit_(threads_ + ahead) {
    workers_.reserve(threads_);
    try {
        for (std::size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { run(); });
    } catch (...) {
        // The threads that did start end before the failure goes on to the caller.
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (std::thread& worker : workers_) worker.join();
        throw;
    }
}

OrderedTasks::~OrderedTasks() {
    {
        std::unique_lock lock(mutex_);
        finished_one_.wait(lock, [&] { return settled_ == started_; });
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

bool OrderedTasks::ready(const std::string& tag) {
    std::unique_lock lock(mutex_);
    finished_one_.wait(lock, [&] {
        // A failure is tested first, so it releases the caller even when there is no room or the
        // tag is busy.
        return any_failed_ || (unfinished_ < limit_ && (tag.empty() || !busy_tags_.contains(tag)));
    });
    return !any_failed_;
}

void OrderedTasks::start(std::function<Result()> work, std::string tag) {
    {
        std::lock_guard lock(mutex_);
        if (!tag.empty()) busy_tags_.insert(tag);
        // The index is taken under the same lock as the push, so queue order and index order
        // agree.
        waiting_.push_back(Job{started_++, std::move(work), std::move(tag)});
        ++unfinished_;
    }
    work_.notify_one();
}

OrderedTasks::Outcome OrderedTasks::finish() {
    std::unique_lock lock(mutex_);
    finished_one_.wait(lock, [&] { return settled_ == started_; });
    return outcome_;
}

bool OrderedTasks::failed() const {
    std::lock_guard lock(mutex_);
    return any_failed_;
}

void OrderedTasks::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        // Stopping alone does not end a worker: jobs still queued are taken first.
        if (waiting_.empty()) return;
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        std::optional<Result> result;  // none: dropped unrun, after a failure
        if (!any_failed_) {
            lock.unlock();
            try {
                result = job.work();
            } catch (const std::exception& error) {
                result = std::unexpected(std::string("Update failed: ") + error.what());
            } catch (...) {
                result = std::unexpected(std::string("Update failed"));
            }
            job.work = nullptr;  // what the task held (a downloaded chunk) goes before the next one starts
            lock.lock();
        }
        if (!job.tag.empty()) busy_tags_.erase(job.tag);
        // A job dropped unrun has no result and is not counted as a failure itself.
        if (result && !*result) any_failed_ = true;
        finished_.emplace(job.index, std::move(result));
        --unfinished_;
        settle();
        lock.unlock();
        finished_one_.notify_one();
        lock.lock();
    }
}

void OrderedTasks::settle() {
    // If tasks 1 and 2 finish before 0, their results wait in `finished_`; when 0 arrives, one
    // call moves `settled_` from 0 to 3.
    for (auto next = finished_.find(settled_); next != finished_.end(); next = finished_.find(settled_)) {
        std::size_t index = next->first;
        std::optional<Result> ran = std::move(next->second);
        finished_.erase(next);
        ++settled_;
        // Tasks are taken in start order, so one dropped unrun comes after a failure.
        if (!ran) continue;
        Result result = std::move(*ran);
        if (first_failed_) {
            if (!result) outcome_.failed_after_it.push_back(index);
        } else if (!result) {
            first_failed_ = index;
            outcome_.first_failure = std::move(result);
        } else if (succeeded_) {
            // Runs with the mutex held, so the callback must not call back into this object, and
            // an exception from it would end the program.
            succeeded_(index);
        }
    }
}

}  // namespace launcher
