#include "api/product.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvora::api {
namespace {

ZelvoraDownload record_with_code(std::string code, std::string filename = "f") {
    ZelvoraDownload record;
    record.application_code = std::move(code);
    record.filename = std::move(filename);
    return record;
}

TEST(Product, CodesFollowTheEditionNumbers) {
    EXPECT_EQ(static_cast<int>(Product::Tovrin), 0);
    EXPECT_EQ(static_cast<int>(Product::Quenza), 3);
    EXPECT_EQ(product_code(Product::Tovrin), "ZV9QT");
    EXPECT_EQ(product_code(Product::Pallix), "ZV9QP");
    EXPECT_EQ(product_code(Product::Nurrow), "ZV9QN");
    EXPECT_EQ(product_code(Product::Quenza), "ZV9QK");
    for (std::string_view code : PRODUCT_CODES) {
        EXPECT_EQ(code.size(), 5u);
    }
}

TEST(FindBySku, MatchesExactlyFiveBytesIgnoringAsciiCase) {
    struct Case {
        std::string code;
        bool found;
    };
    const Case cases[] = {
        {"ZV9QT", true},
        {"zv9qt", true},
        {"Zv9qT", true},
        {"ZV9QT ", false},
        {" ZV9QT", false},
        {"ZV9Q", false},
        {"", false},
        {"ZV9QP", false},
        // "Q" written as FULLWIDTH LATIN CAPITAL LETTER Q: five characters, seven bytes.
        {"ZV9\xEF\xBC\xB1T", false},
        // Only A to Z fold: "1" is not "T", and a byte above 0x7F is compared as it is.
        {"ZV9Q\xC3", false},
    };
    for (const Case& c : cases) {
        const std::vector<ZelvoraDownload> records = {record_with_code(c.code)};
        EXPECT_EQ(find_by_sku(records, Product::Tovrin) != nullptr, c.found) << c.code;
    }
}

TEST(FindBySku, NonAsciiLettersAreNotFolded) {
    // Codes that differ only in the case of a non-ASCII letter (É / é) are different codes; the
    // edition codes are ASCII, so such a record never matches any edition.
    const std::vector<ZelvoraDownload> records = {record_with_code("ZV9\xC3\xA9")};
    for (Product p : ALL_PRODUCTS) {
        EXPECT_EQ(find_by_sku(records, p), nullptr);
    }
}

TEST(FindBySku, FirstMatchWinsAndPointsIntoTheList) {
    const std::vector<ZelvoraDownload> records = {
        record_with_code("ZV9QP", "pallix"),
        record_with_code("zv9qn", "first"),
        record_with_code("ZV9QN", "second"),
    };
    const ZelvoraDownload* found = find_by_sku(records, Product::Nurrow);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, &records[1]);
    EXPECT_EQ(find_by_sku(records, Product::Pallix), &records[0]);
    EXPECT_EQ(find_by_sku(records, Product::Tovrin), nullptr);
    EXPECT_EQ(find_by_sku(records, Product::Quenza), nullptr);
}

TEST(FindBySku, EmptyListFindsNothing) {
    for (Product p : ALL_PRODUCTS) {
        EXPECT_EQ(find_by_sku({}, p), nullptr);
    }
}

}  // namespace
}  // namespace zelvora::api
