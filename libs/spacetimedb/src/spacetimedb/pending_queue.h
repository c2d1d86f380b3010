// An unbounded queue of many producers and one consumer. A push never waits and takes no lock; once the
// queue is closed a push fails and hands nothing over (the pushed value is released at once).
#pragma once

#include <atomic>
#include <utility>
#include <vector>

namespace spacetimedb {

template <class T>
class PendingQueue {
 public:
  PendingQueue() = default;
  PendingQueue(const PendingQueue&) = delete;
  PendingQueue& operator=(const PendingQueue&) = delete;
  ~PendingQueue() { close_and_take(); }  // what is left is released unrun

  bool push(T value) {
    Node* node = new Node{std::move(value), nullptr};
    Node* head = head_.load(std::memory_order_acquire);
    do {
      if (head == closed()) {
        delete node;
        return false;
      }
      node->next = head;
    } while (!head_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_acquire));
    return true;
  }

  // Everything pushed so far, oldest first.
  std::vector<T> take_all() {
    Node* head = head_.load(std::memory_order_acquire);
    do {
      if (head == closed() || head == nullptr) return {};
    } while (!head_.compare_exchange_weak(head, nullptr, std::memory_order_acq_rel, std::memory_order_acquire));
    return drain(head);
  }

  // Closes the queue and returns what was still in it, oldest first.
  std::vector<T> close_and_take() {
    Node* head = head_.exchange(closed(), std::memory_order_acq_rel);
    if (head == closed()) return {};
    return drain(head);
  }

  bool is_closed() const { return head_.load(std::memory_order_acquire) == closed(); }

 private:
  struct Node {
    T value;
    Node* next;
  };
  static Node* closed() {
    static Node* const marker = reinterpret_cast<Node*>(&closed_marker_);
    return marker;
  }
  static std::vector<T> drain(Node* head) {
    std::vector<T> out;
    for (Node* n = head; n;) {
      out.push_back(std::move(n->value));
      Node* next = n->next;
      delete n;
      n = next;
    }
    return {std::make_move_iterator(out.rbegin()), std::make_move_iterator(out.rend())};
  }

  inline static char closed_marker_ = 0;
  std::atomic<Node*> head_{nullptr};
};

}  // namespace spacetimedb
