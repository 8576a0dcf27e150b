#pragma once
// A check for a task whose state has no lock because it runs on one thread at a time,
// while it moves from thread to thread (a coroutine resumed on any thread of a loop,
// or on the thread that hands it an item).
//
//   runtime::TaskGuard guard_{"the manager's task"};
//   void Task::reply(...) { runtime::TaskTurn turn(guard_); ... }
//
// The task takes its turn over each stretch of code that uses its state and does not
// suspend: a coroutine cannot hold one across a co_await, since it may resume on
// another thread while the one it left is still unwinding. In Debug builds a second
// thread that takes the turn while one holds it ends the program at once, naming the
// task, instead of letting the two corrupt its state; the thread that holds it may
// take it again. Release builds check nothing.
#include <atomic>
#include <string>
#include <thread>
#include <utility>

namespace kovira::runtime {

class TaskGuard {
 public:
  explicit TaskGuard(std::string name) : name_(std::move(name)) {}
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;

  void enter();
  void leave();

 private:
  std::string name_;
  std::atomic<std::thread::id> holder_{};
  // Written only by the holder.
  int depth_ = 0;
};

// Holds the task's turn for its scope.
class TaskTurn {
 public:
  explicit TaskTurn(TaskGuard& g) : g_(g) { g_.enter(); }
  ~TaskTurn() { g_.leave(); }
  TaskTurn(const TaskTurn&) = delete;
  TaskTurn& operator=(const TaskTurn&) = delete;

 private:
  TaskGuard& g_;
};

}  // namespace kovira::runtime
