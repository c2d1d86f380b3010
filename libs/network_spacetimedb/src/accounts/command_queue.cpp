/*
 * Implements both ends of the command queue over one shared channel, whose mutex guards the
 * commands and the receiver's flag. Closing the receiver lowers that flag and discards what is
 * queued, after which sends fail.
 */
#include "accounts/command_queue.h"

#include <utility>

namespace accounts {

bool CommandSender::try_send(AccountCommand command) const {
  if (!channel_) return false;
  std::lock_guard lock(channel_->mutex);
  // Tested under the same lock as the push, so the bound holds; a capacity of 0 refuses every
  // command.
  if (!channel_->receiver_alive || channel_->commands.size() >= channel_->capacity) return false;
  channel_->commands.push_back(std::move(command));
  return true;
}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

CommandReceiver::~CommandReceiver() { close(); }

std::optional<AccountCommand> CommandReceiver::try_receive() {
  if (!channel_) return std::nullopt;
  std::lock_guard lock(channel_->mutex);
  if (channel_->commands.empty()) return std::nullopt;
  AccountCommand command = std::move(channel_->commands.front());
  channel_->commands.pop_front();
  return command;
}

void CommandReceiver::close() {
  if (!channel_) return;
  {
    // The lock must end before the reset below, which may destroy the channel and its mutex.
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    channel_->commands.clear();
  }
  channel_.reset();
}

CommandQueueEnds make_command_queue(std::size_t capacity) {
  auto channel = std::make_shared<CommandChannel>();
  channel->capacity = capacity;
  return {CommandSender(channel), CommandReceiver(channel)};
}

}  // namespace accounts
