/*
 * Reads an ICO container from memory and turns one of its pictures into RGBA pixels, rows top to
 * bottom. decode_ico walks the directory, checks that each entry's bytes lie inside the data, and
 * reads each picture's own header with png_info or bmp_info. It keeps the best picture by depth
 * and then by area, and hands only that one to decode_png or decode_bmp. BMP pictures are decoded
 * here from their palette or BGRA pixels and their one-bit mask; PNG pictures go to stb_image,
 * whose size must match the header read earlier.
 */
#include "platform/gui/ico.hpp"

#include <stb_image.h>

#include <cstddef>
#include <cstring>
#include <optional>

#include <fmt/format.h>

extern "C" {
// The two symbols bracket the icon file's bytes in the program's data; builtin_app_ico takes the
// length as their difference.
extern const std::uint8_t zelvora_asset_app_ico[];
extern const std::uint8_t zelvora_asset_app_ico_end[];
}

namespace zelvora::gui {

namespace {

// ICO pictures are at most 256 pixels square; the limit only keeps the size arithmetic small.
constexpr std::int64_t MAX_SIDE = 4096;
// Directory header: a reserved word, the type (1 for icons) and the picture count, 2 bytes each.
constexpr std::size_t DIRECTORY_HEADER = 6;
// Each entry holds hints and, at bytes 8 and 12, the picture's size and its offset from the start
// of the file.
constexpr std::size_t DIRECTORY_ENTRY = 16;
constexpr std::size_t BITMAP_INFO_HEADER = 40;

// Little-endian reads for ICO and BMP fields; p must have 2 or 4 readable bytes, which the callers
// check beforehand.
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint32_t be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

bool is_png(std::span<const std::uint8_t> d) {
    static constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return d.size() >= 8 && std::memcmp(d.data(), SIGNATURE, 8) == 0;
}

// What the picture's own header says; the directory's size and depth fields are only hints and
// are 0 in many files.
struct PictureInfo {
    bool png = false;
    int width = 0;
    int height = 0;
    int bits_per_pixel = 0;
};

// Needs 29 bytes: 8 of signature, 8 of chunk length and type, and 13 of IHDR data. bits_per_pixel
// is depth times channels, so 8-bit RGBA (type 6) counts 32 and an 8-bit palette (type 3) counts
// 8.
std::expected<PictureInfo, std::string> png_info(std::span<const std::uint8_t> d) {
    // Signature, then the IHDR chunk: length, type, width, height, depth, colour type.
    if (d.size() < 8 + 8 + 13 || std::memcmp(d.data() + 12, "IHDR", 4) != 0) {
        return std::unexpected("PNG picture without an IHDR header");
    }
    const std::uint32_t w = be32(d.data() + 16);
    const std::uint32_t h = be32(d.data() + 20);
    const int depth = d[24];
    const int colour_type = d[25];
    int channels = 0;
    switch (colour_type) {
        case 0:
            channels = 1;
            break;
        case 2:
            channels = 3;
            break;
        case 3:
            channels = 1;
            break;
        case 4:
            channels = 2;
            break;
        case 6:
            channels = 4;
            break;
        default:
            return std::unexpected(fmt::format("PNG colour type {} unknown", colour_type));
    }
    if (w == 0 || h == 0 || w > MAX_SIDE || h > MAX_SIDE) {
        return std::unexpected(fmt::format("PNG picture of {} x {} pixels", w, h));
    }
    return PictureInfo{true, static_cast<int>(w), static_cast<int>(h), depth * channels};
}

// Fields of the 40-byte info header: width at 4, height at 8, depth at 14 and compression at 16.
std::expected<PictureInfo, std::string> bmp_info(std::span<const std::uint8_t> d) {
    if (d.size() < BITMAP_INFO_HEADER) {
        return std::unexpected("bitmap picture shorter than its header");
    }
    const std::uint32_t header_size = le32(d.data());
    if (header_size < BITMAP_INFO_HEADER || header_size > d.size()) {
        return std::unexpected(fmt::format("bitmap header of {} bytes", header_size));
    }
    const auto w = static_cast<std::int32_t>(le32(d.data() + 4));
    const auto doubled_h = static_cast<std::int32_t>(le32(d.data() + 8));
    const int bpp = le16(d.data() + 14);
    const std::uint32_t compression = le32(d.data() + 16);
    // The stored height covers the colour bitmap and the transparency mask.
    const std::int32_t h = doubled_h / 2;
    // Negative stored heights end here too, because h must be positive; a stored 64 gives h of 32.
    if (w <= 0 || h <= 0 || w > MAX_SIDE || h > MAX_SIDE) {
        return std::unexpected(fmt::format("bitmap picture of {} x {} pixels", w, doubled_h));
    }
    if (compression != 0) {
        return std::unexpected(fmt::format("compressed bitmap picture (method {})", compression));
    }
    if (bpp == 0 || bpp > 32) {
        return std::unexpected(fmt::format("bitmap picture at {} bits per pixel", bpp));
    }
    return PictureInfo{false, w, h, bpp};
}

// Rows are padded to whole 32-bit words: 48 pixels at 8 bits give (384 + 31) / 32 * 4 = 48 bytes,
// and 16 pixels at 1 bit give 4.
std::size_t row_stride(std::int64_t width, int bpp) {
    return static_cast<std::size_t>(((width * bpp + 31) / 32) * 4);
}

// Layout after the header: the palette of 4-byte entries, then the colour rows, then the one-bit
// mask rows. For 32 x 32 at 4 bits with a 40-byte header: a 64-byte palette, colour rows from 104
// at 16 bytes each, and the mask from 616 at 4 bytes each, ending at 744.
std::expected<Icon, std::string> decode_bmp(std::span<const std::uint8_t> d,
                                            const PictureInfo& info) {
    const std::uint32_t header_size = le32(d.data());
    const std::uint32_t colours_used = le32(d.data() + 32);
    const int bpp = info.bits_per_pixel;
    if (bpp != 4 && bpp != 8 && bpp != 32) {
        return std::unexpected(
            fmt::format("bitmap pictures at {} bits per pixel are not supported", bpp));
    }
    const std::size_t w = static_cast<std::size_t>(info.width);
    const std::size_t h = static_cast<std::size_t>(info.height);

    std::size_t palette_size = 0;
    if (bpp <= 8) {
        const std::size_t full = std::size_t{1} << bpp;
        // A count of 0 means the full palette for the depth: 16 at 4 bits, 256 at 8.
        palette_size = colours_used == 0 ? full : colours_used;
        if (palette_size > full) {
            return std::unexpected(
                fmt::format("palette of {} colours at {} bits per pixel", palette_size, bpp));
        }
    }
    const std::size_t palette_offset = header_size;
    const std::size_t xor_offset = palette_offset + palette_size * 4;
    const std::size_t xor_stride = row_stride(info.width, bpp);
    const std::size_t and_offset = xor_offset + xor_stride * h;
    const std::size_t and_stride = row_stride(info.width, 1);
    const std::size_t end = and_offset + and_stride * h;
    // Only the colour rows must fit here; whether the mask fits is decided next.
    if (and_offset > d.size()) {
        return std::unexpected("bitmap picture shorter than its pixels");
    }
    // Pictures with an alpha channel may come without the legacy mask; the others need it.
    const bool has_mask = end <= d.size();
    if (!has_mask && bpp != 32) {
        return std::unexpected("bitmap picture without its transparency mask");
    }

    Icon icon{info.width, info.height, std::vector<std::uint8_t>(w * h * 4)};
    bool any_alpha = false;
    for (std::size_t row = 0; row < h; ++row) {
        // Rows are stored bottom-up.
        const std::uint8_t* src = d.data() + xor_offset + row * xor_stride;
        std::uint8_t* dst = icon.rgba.data() + (h - 1 - row) * w * 4;
        for (std::size_t x = 0; x < w; ++x, dst += 4) {
            if (bpp == 32) {
                dst[0] = src[x * 4 + 2];
                dst[1] = src[x * 4 + 1];
                dst[2] = src[x * 4 + 0];
                dst[3] = src[x * 4 + 3];
                any_alpha = any_alpha || dst[3] != 0;
                continue;
            }
            std::size_t index = 0;
            if (bpp == 8) {
                index = src[x];
            } else {
                const std::uint8_t byte = src[x / 2];
                // Two pixels per byte, the left one in the high nibble.
                index = (x % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
            }
            // An index can still point past a palette shorter than the full size, so each one is
            // checked.
            if (index >= palette_size) {
                return std::unexpected(
                    fmt::format("colour index {} outside the palette of {}", index, palette_size));
            }
            // Palette entries hold blue, green, red and a reserved byte; palette pixels stay
            // opaque until the mask is applied.
            const std::uint8_t* colour = d.data() + palette_offset + index * 4;
            dst[0] = colour[2];
            dst[1] = colour[1];
            dst[2] = colour[0];
            dst[3] = 255;
        }
    }
    // Without any alpha in the colour bitmap (old 32-bit writers), the mask decides.
    const bool use_mask = has_mask && (bpp != 32 || !any_alpha);
    if (use_mask) {
        for (std::size_t row = 0; row < h; ++row) {
            const std::uint8_t* src = d.data() + and_offset + row * and_stride;
            std::uint8_t* dst = icon.rgba.data() + (h - 1 - row) * w * 4;
            for (std::size_t x = 0; x < w; ++x) {
                // Mask bits run from the high bit of each byte; a set bit makes the pixel
                // transparent.
                const bool transparent = (src[x / 8] >> (7 - x % 8)) & 1;
                dst[x * 4 + 3] = transparent ? 0 : 255;
            }
        }
    }
    return icon;
}

// stb_image is asked for 4 channels, so any PNG colour type comes back as RGBA rows from top to
// bottom.
std::expected<Icon, std::string> decode_png(std::span<const std::uint8_t> d,
                                            const PictureInfo& info) {
    int w = 0;
    int h = 0;
    int channels = 0;
    stbi_uc* pixels =
        stbi_load_from_memory(d.data(), static_cast<int>(d.size()), &w, &h, &channels, 4);
    if (pixels == nullptr) {
        return std::unexpected(fmt::format("PNG picture cannot be decoded: {}",
                                           stbi_failure_reason() ? stbi_failure_reason() : "?"));
    }
    // The pixels are copied and freed before the size check, so both paths release stb_image's
    // buffer.
    Icon icon{w, h, std::vector<std::uint8_t>(pixels, pixels + std::size_t(w) * h * 4)};
    stbi_image_free(pixels);
    // The IHDR values read earlier decided which picture was chosen, so the decoded size must
    // agree with them.
    if (w != info.width || h != info.height) {
        return std::unexpected("PNG picture size differs from its header");
    }
    return icon;
}

}  // namespace

// Every entry is checked and its header read before any picture is decoded, so one bad entry fails
// the whole file even when it would not be chosen.
std::expected<Icon, std::string> decode_ico(std::span<const std::uint8_t> data) {
    if (data.size() < DIRECTORY_HEADER) {
        return std::unexpected("icon file shorter than its header");
    }
    if (le16(data.data()) != 0 || le16(data.data() + 2) != 1) {
        return std::unexpected("not an icon file");
    }
    const std::size_t count = le16(data.data() + 4);
    if (count == 0) {
        return std::unexpected("icon file without pictures");
    }
    // At most 65535 entries of 16 bytes each, so the product cannot overflow.
    if (data.size() < DIRECTORY_HEADER + count * DIRECTORY_ENTRY) {
        return std::unexpected("icon directory runs past the end of the file");
    }

    std::optional<std::size_t> best;
    PictureInfo best_info;
    std::span<const std::uint8_t> best_bytes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = data.data() + DIRECTORY_HEADER + i * DIRECTORY_ENTRY;
        const std::uint32_t size = le32(entry + 8);
        const std::uint32_t offset = le32(entry + 12);
        // Comparing size with the bytes left after offset avoids computing offset + size, which
        // could wrap.
        if (size == 0 || offset > data.size() || size > data.size() - offset) {
            return std::unexpected(fmt::format("picture {} lies outside the file", i));
        }
        const auto bytes = data.subspan(offset, size);
        auto info = is_png(bytes) ? png_info(bytes) : bmp_info(bytes);
        if (!info) {
            return std::unexpected(fmt::format("picture {}: {}", i, info.error()));
        }
        const auto area = std::int64_t{info->width} * info->height;
        const auto best_area = std::int64_t{best_info.width} * best_info.height;
        // Depth decides first, then area; the strict comparisons keep the earlier picture on ties.
        // A 32-bit 16 x 16 beats an 8-bit 48 x 48.
        if (!best || info->bits_per_pixel > best_info.bits_per_pixel ||
            (info->bits_per_pixel == best_info.bits_per_pixel && area > best_area)) {
            best = i;
            best_info = *info;
            best_bytes = bytes;
        }
    }
    auto decoded =
        best_info.png ? decode_png(best_bytes, best_info) : decode_bmp(best_bytes, best_info);
    if (!decoded) {
        // best is always set on the first pass, since count is at least 1.
        return std::unexpected(fmt::format("picture {}: {}", *best, decoded.error()));
    }
    return decoded;
}

std::span<const std::uint8_t> builtin_app_ico() {
    return {zelvora_asset_app_ico,
            static_cast<std::size_t>(zelvora_asset_app_ico_end - zelvora_asset_app_ico)};
}

}  // namespace zelvora::gui
