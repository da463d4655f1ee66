#include "api/product.hpp"

namespace zelvora::api {

namespace {

constexpr unsigned char fold_ascii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool codes_match(std::string_view candidate, std::string_view code) {
    if (candidate.size() != code.size()) {
        return false;
    }
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (fold_ascii(static_cast<unsigned char>(candidate[i])) !=
            fold_ascii(static_cast<unsigned char>(code[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string_view product_code(Product product) {
    return PRODUCT_CODES[static_cast<std::size_t>(product)];
}

const ZelvoraDownload* find_by_sku(std::span<const ZelvoraDownload> records, Product product) {
    const std::string_view code = product_code(product);
    for (const ZelvoraDownload& record : records) {
        if (codes_match(record.application_code, code)) {
            return &record;
        }
    }
    return nullptr;
}

}  // namespace zelvora::api
