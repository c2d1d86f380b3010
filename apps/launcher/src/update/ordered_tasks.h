#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace launcher {

// Work that may overlap, taken back in the order it was started. Tasks run on a few threads of their
// own, in start order; each task that succeeds is handed to `succeeded` (on whichever thread finished
// it, one call at a time) as soon as it and every task started before it have finished, so progress
// told from there reads exactly as if the tasks had run one after the other. Once any task has failed
// no further task may start, and tasks still waiting for a thread are dropped unrun; the outcome is the
// first failure in start order. Tasks still running when the value goes are waited for.
class OrderedTasks {
public:
    using Result = std::expected<void, std::string>;

    struct Outcome {
        Result first_failure;
        std::vector<std::size_t> failed_after_it;  // indices of the other failed tasks, all started after it
    };

    // `ahead`: how many tasks may wait for a thread beyond those running, so that the threads never wait
    // for the one that starts tasks when those are short.
    OrderedTasks(std::size_t threads, std::function<void(std::size_t index)> succeeded = {}, std::size_t ahead = 0);
    ~OrderedTasks();
    OrderedTasks(const OrderedTasks&) = delete;
    OrderedTasks& operator=(const OrderedTasks&) = delete;

    // Waits until another task may start: there is room for it and no unfinished task holds `tag` (tasks
    // that share a tag never overlap). False, at once, when a task has failed: then start nothing more.
    bool ready(const std::string& tag = {});

    // Starts the next task, counted from 0. Call only after `ready` with the same tag said true.
    void start(std::function<Result()> work, std::string tag = {});

    // Waits for every started task.
    Outcome finish();

    // Some task has failed (the one starting tasks looks before each new piece of work).
    bool failed() const;

private:
    struct Job {
        std::size_t index;
        std::function<Result()> work;
        std::string tag;
    };

    void run();
    void settle();  // called with the mutex held

    std::function<void(std::size_t)> succeeded_;
    mutable std::mutex mutex_;
    std::condition_variable work_;      // waited on by the threads: a task to run, or the end
    std::condition_variable finished_one_;  // waited on by the starting thread
    std::deque<Job> waiting_;
    std::set<std::string> busy_tags_;
    std::map<std::size_t, std::optional<Result>> finished_;  // finished (or dropped unrun) but not yet settled
    std::size_t started_ = 0;
    std::size_t settled_ = 0;
    std::size_t unfinished_ = 0;  // started and not yet finished: waiting for a thread or running
    std::size_t threads_;
    std::size_t limit_;
    bool any_failed_ = false;
    bool stopping_ = false;
    std::optional<std::size_t> first_failed_;
    Outcome outcome_;
    std::vector<std::thread> workers_;
};

}  // namespace launcher
