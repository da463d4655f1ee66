#pragma once
// The four editions the window offers, their product codes, and each edition's record in the
// catalogue.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "api/zelvora_download.hpp"

namespace zelvora::api {

// The four editions the program always offers, whatever the catalogue holds.
enum class Product : uint8_t { Tovrin, Pallix, Nurrow, Quenza };

inline constexpr std::array<Product, 4> ALL_PRODUCTS = {Product::Tovrin, Product::Pallix,
                                                        Product::Nurrow, Product::Quenza};

// Product codes (SKUs), indexed by the edition's number.
inline constexpr std::array<std::string_view, 4> PRODUCT_CODES = {"ZV9QT", "ZV9QP", "ZV9QN",
                                                                  "ZV9QK"};

std::string_view product_code(Product product);

// The first record whose application_code equals the edition's code, ASCII letters compared
// without regard to case. Runs every frame: no allocation, no text conversion.
const ZelvoraDownload* find_by_sku(std::span<const ZelvoraDownload> records, Product product);

}  // namespace zelvora::api
