#include "ewald/threads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace ewald {

namespace {

int wanted = 0;       // threads asked for, 0: one per hardware thread
int refused = -1;     // workers after which creation fails (tests)
bool changed = true;  // the two above changed since the pool started

// Workers wait for a job and take its tasks by number until none is left; the
// calling thread takes tasks too and waits until every worker has left the job.
class pool {
public:
  ~pool() { stopall(); }

  int size() {
    int want = wanted > 0 ? wanted : int(std::thread::hardware_concurrency());
    if (want < 1) want = 1;
    if (changed || want != asked) {
      changed = false;
      stopall();
      start(want);
    }
    return int(workers.size()) + 1;
  }

  void run(int count, const std::function<void(int, int)>& task) {
    size();
    if (workers.empty() || count <= 1) {
      for (int t = 0; t < count; t++) task(t, 0);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(m);
      job = &task;
      jobcount = count;
      next = 0;
      busy = int(workers.size());
      generation++;
    }
    wake.notify_all();
    take(task, count, 0);
    std::unique_lock<std::mutex> lock(m);
    done.wait(lock, [&] { return busy == 0; });
    job = nullptr;
  }

private:
  void start(int want) {
    asked = want;
    quit = false;
    try {
      workers.reserve(std::size_t(want - 1));
      for (int id = 1; id < want; id++) {
        if (refused >= 0 && int(workers.size()) >= refused)
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        workers.emplace_back([this, id, from = generation] { work(id, from); });
      }
    } catch (const std::system_error&) {
      // go on with the threads there are
    } catch (const std::bad_alloc&) {
    }
  }

  void stopall() {
    {
      std::lock_guard<std::mutex> lock(m);
      quit = true;
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
    workers.clear();
    asked = 0;
  }

  void take(const std::function<void(int, int)>& task, int count, int id) {
    for (int t; (t = next.fetch_add(1)) < count;) task(t, id);
  }

  // A worker takes part in the jobs after generation `seen`, the one running when it
  // was started.
  void work(int id, unsigned long seen) {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      wake.wait(lock, [&] { return quit || generation != seen; });
      if (quit) return;
      seen = generation;
      const std::function<void(int, int)>& task = *job;
      int count = jobcount;
      lock.unlock();
      take(task, count, id);
      lock.lock();
      if (--busy == 0) done.notify_one();
    }
  }

  std::vector<std::thread> workers;
  int asked = 0;
  std::mutex m;
  std::condition_variable wake, done;
  const std::function<void(int, int)>* job = nullptr;
  int jobcount = 0;
  std::atomic<int> next{0};
  int busy = 0;
  unsigned long generation = 0;
  bool quit = false;
};

pool& workers() {
  static pool p;
  return p;
}

}  // namespace

int thread_count() { return workers().size(); }

void run_tasks(int count, const std::function<void(int, int)>& task) { workers().run(count, task); }

void testing::setthreads(int n) { wanted = n, changed = true; }
void testing::refusethreads(int n) { refused = n, changed = true; }

}  // namespace ewald
