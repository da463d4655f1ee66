/*
 * Maps an edition to its product code, then scans the catalogue linearly for that code, returning
 * a pointer into the caller's span.
 */
#include "api/product.hpp"

#include "platform/ascii.hpp"

namespace zelvora::api {

std::string_view product_code(Product product) {
    // The enum's value is the index, so Pallix, value 1, gives "ZV9QP".
    return PRODUCT_CODES[static_cast<std::size_t>(product)];
}

const ZelvoraDownload* find_by_sku(std::span<const ZelvoraDownload> records, Product product) {
    const std::string_view code = product_code(product);
    for (const ZelvoraDownload& record : records) {
        if (platform::ascii::iequals(record.application_code, code)) {
            return &record;
        }
    }
    return nullptr;
}

}  // namespace zelvora::api
