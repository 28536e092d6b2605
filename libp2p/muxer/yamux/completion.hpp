#pragma once
// Bridges coroutine callers on any executor to state that lives on the session's strand:
// the operation runs on the strand, its result is posted back to the caller's executor.

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::yamux {

template <class T>
using Completion = std::move_only_function<void(Result<T>)>;

// Never resumes the caller inline: strand code calls completions while it mutates state.
template <class T, class Handler>
Completion<T> make_completion(Handler handler) {
  auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  return [h = std::move(handler), work = std::move(work)](Result<T> r) mutable {
    auto ex = work.get_executor();
    boost::asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    work.reset();
  };
}

// Runs `start(Completion<T>)` on `strand` and awaits the result on the caller's executor.
template <class T, class Start>
awaitable<Result<T>> run_on(const boost::asio::any_io_executor& strand, Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<T>)>(
      [strand](auto handler, Start start) {
        boost::asio::post(strand, [start = std::move(start), c = make_completion<T>(std::move(handler))]() mutable {
          start(std::move(c));
        });
      },
      boost::asio::use_awaitable, std::move(start));
}

}  // namespace libp2p::yamux
