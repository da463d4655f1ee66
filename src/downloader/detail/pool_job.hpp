#pragma once
// The engine's blocking jobs (file opens, writes, assembly, hashing): run on the current runtime's
// pool and joined, with both ways of failing turned into the engine's error. A job that ends
// without a result (a panic, or the pool dropping it at shutdown) is named by its caller, since
// each job's text says which thread failed; an I/O failure is an I/O error unless the caller says
// otherwise.
#include <expected>
#include <type_traits>
#include <utility>

#include "downloader/error.hpp"
#include "platform/io_error.hpp"
#include "platform/runtime.hpp"

namespace zelvora::downloader {

struct IoFailure {
    DownloadError operator()(const platform::IoError& e) const {
        return DownloadError::io(e.text, e.cannot_be_retried());
    }
};

// `job` returns std::expected<T, platform::IoError>.
template <class F, class OnJoinError, class OnIoError = IoFailure>
std::expected<typename platform::TaskResult<F>::value_type, DownloadError> run_pool_job(
    F&& job, OnJoinError on_join_error, OnIoError on_io_error = {}) {
    auto joined = platform::join_blocking(std::forward<F>(job));
    if (!joined) {
        return std::unexpected(on_join_error(joined.error()));
    }
    if (!*joined) {
        return std::unexpected(on_io_error(joined->error()));
    }
    if constexpr (std::is_void_v<typename platform::TaskResult<F>::value_type>) {
        return {};
    } else {
        return std::move(**joined);
    }
}

}  // namespace zelvora::downloader
