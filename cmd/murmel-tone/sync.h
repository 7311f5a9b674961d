// The synchronisation the pools and the artefact emission share: a
// semaphore that a stop token can interrupt, a group of threads joined
// together, and the queue of warnings printed after the view.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace murmel::cmd {

// A counting semaphore whose waiters give up when their token is cancelled.
class renderSemaphore {
 public:
  explicit renderSemaphore(int64_t capacity) : free_(capacity) {}

  // Waits for a free slot or for the token's cancellation; true with a slot.
  // When both are there already, the slot is taken.
  bool Acquire(const std::stop_token& token);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable_any freed_;
  int64_t free_;
};

// Tasks on threads of their own; Wait joins every task started so far,
// including those started while it waits. The destructor waits too.
class taskGroup {
 public:
  taskGroup() = default;
  ~taskGroup() { Wait(); }
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  void Start(std::function<void()> task);
  void Wait();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// The warnings printed after the view. It keeps every one (a file gives a
// handful at most) and never makes a producer wait.
class warningQueue {
 public:
  warningQueue() = default;

  // False once the queue is closed; the text is then not kept. Nothing
  // offers after the close: it comes when every worker and render is done.
  bool Offer(std::string text);
  void Close();
  // Takes every queued text in queue order.
  std::vector<std::string> Drain();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::deque<std::string> queue_;
};

}  // namespace murmel::cmd
