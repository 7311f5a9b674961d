// Test helper: a view that keeps every message sent to it.
#pragma once

#include <mutex>
#include <vector>

#include "pool.h"
#include "tui/msg.h"

namespace murmel::cmd {

class capturedView {
 public:
  viewSend send() {
    return [this](tui::Msg msg) {
      std::lock_guard lock(mu_);
      msgs_.push_back(std::move(msg));
    };
  }
  std::vector<tui::Msg> msgs() {
    std::lock_guard lock(mu_);
    return msgs_;
  }
  template <typename T>
  std::vector<T> of() {
    std::vector<T> out;
    for (const tui::Msg& m : msgs()) {
      if (const T* v = m.As<T>()) {
        out.push_back(*v);
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<tui::Msg> msgs_;
};

}  // namespace murmel::cmd
