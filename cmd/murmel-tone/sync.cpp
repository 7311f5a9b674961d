/*
 * Guards the state of each class with that object's own mutex and holds it for short steps:
 * waiting for a slot gives the lock up, and threads are joined outside it.
 */
#include "sync.h"

#include <iterator>
#include <utility>

namespace murmel::cmd {

bool renderSemaphore::Acquire(const std::stop_token& token) {
  std::unique_lock lock(mu_);
  if (!freed_.wait(lock, token, [this] { return free_ > 0; })) {
    return false;
  }
  --free_;
  return true;
}

void renderSemaphore::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

void taskGroup::Start(std::function<void()> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(task));
}

void taskGroup::Wait() {
  while (true) {
    std::vector<std::thread> started;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) {
        return;
      }
      started.swap(threads_);
    }
    // A task may call Start while it is being joined, and Start needs the mutex, so the joins run
    // without it. The next round picks up what was added.
    for (std::thread& t : started) {
      t.join();
    }
  }
}

bool warningQueue::Offer(std::string text) {
  std::lock_guard lock(mu_);
  if (closed_) {
    return false;
  }
  queue_.push_back(std::move(text));
  return true;
}

void warningQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::vector<std::string> warningQueue::Drain() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

}  // namespace murmel::cmd
