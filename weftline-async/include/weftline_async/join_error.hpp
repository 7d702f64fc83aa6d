// JoinError: why a task or a blocking job gave no value.
#pragma once

#include <string>

namespace weftline_async {

// `Aborted`: the task was aborted (or its run time shut down) before it finished.
// `Failed`: it ended with an exception; `message` is the exception's text, or for a blocking
// job exactly "blocking task failed".
struct JoinError {
  enum class Kind { Aborted, Failed };
  Kind kind = Kind::Failed;
  std::string message;

  bool is_aborted() const noexcept { return kind == Kind::Aborted; }
  bool is_failed() const noexcept { return kind == Kind::Failed; }
};

// The text of a blocking job that threw or never ran.
inline constexpr const char* kBlockingTaskFailed = "blocking task failed";
// The text of an aborted task.
inline constexpr const char* kTaskAborted = "task was aborted";

}  // namespace weftline_async
