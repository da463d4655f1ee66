#pragma once
// Reader of ICO containers (the window icon), held in memory.
//
// Supports:
//  - uncompressed BMP pictures at 4, 8 and 32 bits per pixel with their transparency mask (at 32
//    bits the mask may be missing);
//  - PNG-compressed pictures of any colour type, decoded with stb_image;
//  - sizes read from each picture's own header, not from the directory's hints.
// Does not:
//  - read cursor files, BMP pictures at other depths, or compressed bitmaps (RLE, bit fields);
//  - take pictures above 4096 pixels a side.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zelvora::gui {

// 8-bit RGBA pixels, rows top to bottom.
struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// Decodes the picture with the most bits per pixel and, among those, the largest area (the first
// one on ties). Fails with a description when the container or the chosen picture is malformed.
std::expected<Icon, std::string> decode_ico(std::span<const std::uint8_t> data);

// The program's own icon file, linked into its data.
std::span<const std::uint8_t> builtin_app_ico();

}  // namespace zelvora::gui
