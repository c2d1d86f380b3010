#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "accounts/account_command.h"

namespace accounts {

// A bounded first-in-first-out queue of commands, one producer and one consumer, both ends non-blocking.
// When one end is released the other sees the queue as gone.
struct CommandChannel {
  std::mutex mutex;
  std::deque<AccountCommand> commands;
  std::size_t capacity = 0;
  bool receiver_alive = true;
};

class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<CommandChannel> channel) : channel_(std::move(channel)) {}

  // Queues the command, or gives it up when the queue is full or the receiver is gone.
  bool try_send(AccountCommand command) const;

 private:
  std::shared_ptr<CommandChannel> channel_;
};

class CommandReceiver {
 public:
  CommandReceiver() = default;
  explicit CommandReceiver(std::shared_ptr<CommandChannel> channel) : channel_(std::move(channel)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&& other) noexcept;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver();

  // The oldest queued command, or nothing when the queue is empty.
  std::optional<AccountCommand> try_receive();

 private:
  void close();
  std::shared_ptr<CommandChannel> channel_;
};

struct CommandQueueEnds {
  CommandSender sender;
  CommandReceiver receiver;
};

CommandQueueEnds make_command_queue(std::size_t capacity);

}  // namespace accounts
