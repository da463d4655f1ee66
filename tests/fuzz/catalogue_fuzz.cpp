// libFuzzer target for the catalogue decoder. clang 14 with libstdc++ 12 has no std::expected,
// so this calls the decoder's core, read_catalogue, which decode_catalogue wraps unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/zelvora_download.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    zelvora::api::JsonReader reader(body);
    const auto records = zelvora::api::read_catalogue(reader);
    // A failure always carries its cause, a success never does.
    if (records.has_value() == reader.failed() || (!records && reader.error().empty())) {
        std::abort();
    }
    if (records) {
        for (const auto& record : *records) {
            const auto copy = zelvora::api::clone_zelvora_download(record);
            if (!(copy == record)) {
                std::abort();
            }
        }
    }
    return 0;
}
