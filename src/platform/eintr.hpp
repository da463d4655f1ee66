#pragma once
// A system call interrupted by a signal did nothing and is simply made again.
#include <cerrno>

namespace zelvora::platform {

// `call` returns -1 and sets errno on failure, like the POSIX calls it wraps; the result of the
// first call that is not interrupted is returned, errno still set by it.
template <class Call>
auto retry_on_eintr(Call&& call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

}  // namespace zelvora::platform
