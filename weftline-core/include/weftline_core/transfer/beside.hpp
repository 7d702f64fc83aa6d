// One thread that runs a single job beside its caller: the caller hands it a job, does its own
// part of the work, then waits for the job. The receiver hashes a chunk on it while it writes
// the same chunk, so a chunk costs the longer of the two instead of their sum.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace weftline_core::transfer {

class BesideWorker {
 public:
  BesideWorker();
  ~BesideWorker();
  BesideWorker(const BesideWorker&) = delete;
  BesideWorker& operator=(const BesideWorker&) = delete;

  // Starts `job`; one job at a time, and every job started must be waited for.
  void start(std::function<void()> job);
  void wait();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace weftline_core::transfer
