#pragma once
// The engine's blocking jobs (file opens, writes, assembly, hashing): run on the current runtime's
// pool and joined, with both ways of failing turned into the engine's error. A job that ends
// without a result (a panic, or the pool dropping it at shutdown) is named by its caller, since
// each job's text says which thread failed; an I/O failure goes through from_io_error as the
// caller's kind.
#include <expected>
#include <utility>

#include "downloader/error.hpp"
#include "platform/expected.hpp"
#include "platform/io_error.hpp"
#include "platform/runtime.hpp"

namespace zelvora::downloader {

// `job` returns std::expected<T, platform::IoError>.
template <class F, class OnJoinError>
[[nodiscard]] std::expected<typename platform::TaskResult<F>::value_type, DownloadError>
run_pool_job(F&& job, OnJoinError on_join_error, ErrorKind io_as = ErrorKind::Io) {
    auto joined = platform::join_blocking(std::forward<F>(job));
    if (!joined) {
        return std::unexpected(on_join_error(joined.error()));
    }
    return platform::transform_error(std::move(*joined), [io_as](const platform::IoError& e) {
        return from_io_error(e, io_as);
    });
}

}  // namespace zelvora::downloader
