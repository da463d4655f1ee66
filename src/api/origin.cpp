#include "api/catalogue.hpp"

namespace zelvora::api {

// Alone in its file, so that a program may link a definition of its own in its place: the
// demo's copy of the program does, with the origin of its local mirror.
const std::string_view API_ORIGIN = ZELVORA_API_ORIGIN;

}  // namespace zelvora::api
