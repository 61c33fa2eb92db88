// Worker threads of the Ewald sums. Work is cut into tasks that each compute their own
// results in a fixed order, so that no result depends on how many threads run them.
#pragma once

#include <functional>

namespace ewald {

// Threads that run_tasks uses, the calling one included: one per hardware thread
// unless the system refuses some, at least the calling thread.
int thread_count();

// Runs task(t, worker) once for every t from 0 to count - 1 on the calling thread and
// the workers, and returns when all have run. worker lies below thread_count() and no
// two tasks running at the same time share it, so it can pick scratch space.
void run_tasks(int count, const std::function<void(int task, int worker)>& task);

namespace testing {
// Threads for the runs that follow, the calling one included; 0: one per hardware
// thread.
void setthreads(int n);
// Makes the system refuse every worker thread after the first n (-1: refuse none).
void refusethreads(int n);
}  // namespace testing

}  // namespace ewald
