// Test helpers: a view that keeps every message sent to it and a logger that
// keeps every line.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pool.h"
#include "processor/filters.h"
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

class capturedLog {
 public:
  processor::debugLogger logger() {
    return processor::debugLogger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(std::string_view line) {
    for (const std::string& l : lines()) {
      if (l == line) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace murmel::cmd
