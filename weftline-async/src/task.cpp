#include "weftline_async/task.hpp"

#include <boost/system/system_error.hpp>

namespace weftline_async::detail {

JoinError join_error_from(std::exception_ptr e, bool abort_requested) {
  if (abort_requested) return {JoinError::Kind::Aborted, kTaskAborted};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return {JoinError::Kind::Failed, ex.what()};
  } catch (...) {
    return {JoinError::Kind::Failed, "task failed"};
  }
}

}  // namespace weftline_async::detail
