#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstdint>
#include <vector>

#include "platform/gui/ico.hpp"

namespace zelvora::gui {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, unsigned v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back((v >> (8 * i)) & 0xFF);
    }
}

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

// An ICO container around the given pictures (the directory's size fields are left at 0, as
// many writers do; the decoder reads the pictures' own headers).
Bytes ico(const std::vector<Bytes>& pictures) {
    Bytes out;
    put16(out, 0);
    put16(out, 1);
    put16(out, static_cast<unsigned>(pictures.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * pictures.size());
    for (const auto& p : pictures) {
        out.insert(out.end(), {0, 0, 0, 0});
        put16(out, 1);
        put16(out, 0);
        put32(out, static_cast<std::uint32_t>(p.size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(p.size());
    }
    for (const auto& p : pictures) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes bitmap_header(int w, int h, int bpp) {
    Bytes b;
    put32(b, 40);
    put32(b, w);
    put32(b, 2 * h);
    put16(b, 1);
    put16(b, bpp);
    for (int i = 0; i < 6; ++i) {
        put32(b, 0);
    }
    return b;
}

// 3 x 2 pixels at 4 bits: top row palette indices 1 2 3, bottom row 4 5 6; the top middle
// pixel is transparent by the mask. Rows are stored bottom-up, each padded to 4 bytes.
Bytes four_bit_picture() {
    Bytes b = bitmap_header(3, 2, 4);
    for (int i = 0; i < 16; ++i) {  // palette: B, G, R, 0 with R = 16 * i, G = 255 - i, B = i
        b.insert(b.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                           static_cast<std::uint8_t>(16 * i), 0});
    }
    b.insert(b.end(), {0x45, 0x60, 0, 0});  // bottom row: 4 5 6
    b.insert(b.end(), {0x12, 0x30, 0, 0});  // top row: 1 2 3
    b.insert(b.end(), {0x00, 0, 0, 0});     // mask, bottom row: all opaque
    b.insert(b.end(), {0x40, 0, 0, 0});     // mask, top row: middle pixel transparent
    return b;
}

std::vector<std::uint8_t> palette_rgba(int index, std::uint8_t alpha) {
    return {static_cast<std::uint8_t>(16 * index), static_cast<std::uint8_t>(255 - index),
            static_cast<std::uint8_t>(index), alpha};
}

TEST(IcoDecoder, DecodesFourBitBitmapWithPaletteAndMask) {
    const auto icon = decode_ico(ico({four_bit_picture()}));
    ASSERT_TRUE(icon) << icon.error();
    ASSERT_EQ(icon->width, 3);
    ASSERT_EQ(icon->height, 2);
    std::vector<std::uint8_t> expected;
    for (int index : {1, 2, 3, 4, 5, 6}) {
        const auto px = palette_rgba(index, index == 2 ? 0 : 255);
        expected.insert(expected.end(), px.begin(), px.end());
    }
    EXPECT_EQ(icon->rgba, expected);
}

TEST(IcoDecoder, TrueColourBitmapKeepsItsAlphaAndFallsBackToTheMaskWithoutOne) {
    // 1 x 2 pixels at 32 bits: BGRA rows bottom-up, then the mask (top pixel transparent).
    auto picture = [](std::uint8_t alpha) {
        Bytes b = bitmap_header(1, 2, 32);
        b.insert(b.end(), {10, 20, 30, alpha});  // bottom
        b.insert(b.end(), {40, 50, 60, alpha});  // top
        b.insert(b.end(), {0, 0, 0, 0});
        b.insert(b.end(), {0x80, 0, 0, 0});
        return b;
    };
    const auto with_alpha = decode_ico(ico({picture(128)}));
    ASSERT_TRUE(with_alpha) << with_alpha.error();
    EXPECT_EQ(with_alpha->rgba, (std::vector<std::uint8_t>{60, 50, 40, 128, 30, 20, 10, 128}));

    const auto without_alpha = decode_ico(ico({picture(0)}));
    ASSERT_TRUE(without_alpha) << without_alpha.error();
    EXPECT_EQ(without_alpha->rgba, (std::vector<std::uint8_t>{60, 50, 40, 0, 30, 20, 10, 255}));
}

TEST(IcoDecoder, PrefersMoreBitsPerPixelOverArea) {
    Bytes eight = bitmap_header(1, 1, 8);
    for (int i = 0; i < 256; ++i) {
        eight.insert(eight.end(), {0, 0, static_cast<std::uint8_t>(i), 0});
    }
    eight.insert(eight.end(), {7, 0, 0, 0});  // index 7
    eight.insert(eight.end(), {0, 0, 0, 0});  // mask
    const auto icon = decode_ico(ico({four_bit_picture(), eight}));
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, 1);
    EXPECT_EQ(icon->rgba, (std::vector<std::uint8_t>{7, 0, 0, 255}));
}

TEST(IcoDecoder, BrokenInputsFail) {
    const Bytes good = ico({four_bit_picture()});
    auto with = [&good](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"shorter than the header", Bytes(good.begin(), good.begin() + 5)},
        {"wrong type", with(2, 2)},
        {"no pictures", with(4, 0)},
        {"directory cut off", Bytes(good.begin(), good.begin() + 12)},
        {"picture offset past the end", with(18 + 3, 0x7F)},
        {"picture cut off", Bytes(good.begin(), good.end() - 4)},
        {"bitmap header too small", with(22, 12)},
        {"unsupported depth", with(22 + 14, 24)},
        {"compressed bitmap", with(22 + 16, 1)},
        {"PNG that does not decode",
         ico({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D',
               'R',  0,   0,   0,   4,    0,    0,    0,    4, 8, 6, 0,  0,   0}})},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_ico(c.bytes)) << c.what;
    }
}

TEST(IcoDecoder, BuiltinIconYieldsTheFirstTrueColour256Picture) {
    const auto data = builtin_app_ico();
    ASSERT_GT(data.size(), 6u);
    const auto icon = decode_ico(data);
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, 256);
    EXPECT_EQ(icon->height, 256);

    // Decode the two 256-pixel 32-bit PNG pictures of the directory independently.
    std::vector<std::vector<std::uint8_t>> candidates;
    const std::size_t count = data[4] | (data[5] << 8);
    EXPECT_EQ(count, 21u);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = data.data() + 6 + 16 * i;
        const int bpp = entry[6] | (entry[7] << 8);
        if (entry[0] != 0 || bpp != 32) {
            continue;
        }
        int w = 0, h = 0, n = 0;
        stbi_uc* px = stbi_load_from_memory(data.data() + le32(entry + 12),
                                            static_cast<int>(le32(entry + 8)), &w, &h, &n, 4);
        ASSERT_NE(px, nullptr);
        candidates.emplace_back(px, px + std::size_t(w) * h * 4);
        stbi_image_free(px);
    }
    ASSERT_EQ(candidates.size(), 2u);
    ASSERT_NE(candidates[0], candidates[1]);
    EXPECT_EQ(icon->rgba, candidates[0]);
}

}  // namespace
}  // namespace zelvora::gui
