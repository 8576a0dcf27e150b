#include "kovira/runtime/task_guard.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace kovira::runtime;

namespace {

// The main thread holds the task's turn (taking it again inside) while a second
// thread takes it: at the same time, or once the main thread has let it go.
void second_thread_takes_the_turn(bool at_once) {
  TaskGuard guard("the test task");
  std::promise<void> taken;
  std::promise<void> done;
  std::thread second;
  {
    TaskTurn turn(guard);
    {
      TaskTurn again(guard);
    }
    second = std::thread([&] {
      if (!at_once) taken.get_future().wait();
      TaskTurn other(guard);
      done.set_value();
    });
    if (at_once) done.get_future().wait();
  }
  taken.set_value();
  second.join();
}

}  // namespace

// Two threads in one task at the same time end the program at once; one after the
// other, or one thread taking its turn again, is what the task does.
TEST(TaskGuardDeathTest, SecondThreadInsideTheTaskEndsTheProgram) {
#ifdef NDEBUG
  GTEST_SKIP() << "the guard checks Debug builds only";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(second_thread_takes_the_turn(true), "the test task runs on two threads at once");
  second_thread_takes_the_turn(false);
}
