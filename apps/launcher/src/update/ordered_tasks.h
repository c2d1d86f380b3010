#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <string>
#include <utility>

namespace launcher {

// Work that may overlap: each task runs on a thread of its own, at most `limit` at once, and results are
// taken back oldest first. A caller that stops at the first failed result therefore fails, and reports
// progress, exactly as if it had run the tasks one after the other. Tasks still running when the value
// goes are waited for.
template <typename Tag>
class OrderedTasks {
public:
    using Result = std::expected<void, std::string>;

    explicit OrderedTasks(std::size_t limit) : limit_(limit) {}

    bool empty() const { return running_.empty(); }
    bool full() const { return running_.size() >= limit_; }
    bool uses(const Tag& tag) const {
        return std::any_of(running_.begin(), running_.end(), [&](const Running& r) { return r.tag == tag; });
    }

    void start(Tag tag, std::function<Result()> work) {
        running_.push_back({std::move(tag), std::async(std::launch::async, std::move(work))});
    }

    // Waits for the oldest task and hands back its tag and result.
    std::pair<Tag, Result> finish_oldest() {
        Running oldest = std::move(running_.front());
        running_.pop_front();
        return {std::move(oldest.tag), oldest.result.get()};
    }

private:
    struct Running {
        Tag tag;
        std::future<Result> result;
    };
    std::size_t limit_;
    std::deque<Running> running_;
};

}  // namespace launcher
