// Draws the program's window icon (a white download arrow over a tray on a blue rounded square)
// and writes it as an ICO file holding every size and colour depth the desktop asks for:
//   16, 32, 48, 256 px at 4 and at 8 bits per pixel,
//   16, 20, 32, 40, 48, 60, 64, 72, 80, 96, 128 px at 32 bits per pixel,
//   two 256 px pictures at 32 bits per pixel (the second a flat variant),
// the four 256 px pictures PNG-compressed, all others as bitmaps.
//
// Build and run by hand (it is not part of the main build):
//   g++ -std=c++20 -O2 tools/make_icon.cpp -lz -o /tmp/make_icon && /tmp/make_icon assets/app.ico
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct Image {
    int size = 0;
    std::vector<Rgba> px;
};

float clamp01(float v) {
    return std::min(1.0f, std::max(0.0f, v));
}

// Signed distance to a rounded rectangle centred at (cx, cy); negative inside.
float rounded_rect(float x, float y, float cx, float cy, float hw, float hh, float r) {
    const float qx = std::fabs(x - cx) - hw + r;
    const float qy = std::fabs(y - cy) - hh + r;
    const float ox = std::max(qx, 0.0f);
    const float oy = std::max(qy, 0.0f);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

bool in_arrow(float x, float y) {
    const bool shaft = std::fabs(x - 0.5f) <= 0.085f && y >= 0.17f && y <= 0.50f;
    // Head: a triangle with its base at y = 0.42 and its tip at y = 0.70.
    const float t = (y - 0.42f) / (0.70f - 0.42f);
    const bool head = t >= 0.0f && t <= 1.0f && std::fabs(x - 0.5f) <= 0.25f * (1.0f - t);
    return shaft || head;
}

bool in_tray(float x, float y) {
    const bool base = rounded_rect(x, y, 0.5f, 0.805f, 0.285f, 0.035f, 0.03f) <= 0.0f;
    const bool left = rounded_rect(x, y, 0.25f, 0.75f, 0.035f, 0.09f, 0.03f) <= 0.0f;
    const bool right = rounded_rect(x, y, 0.75f, 0.75f, 0.035f, 0.09f, 0.03f) <= 0.0f;
    return base || left || right;
}

Image render(int size, bool flat) {
    const int ss = size <= 48 ? 8 : 4;
    Image img{size, std::vector<Rgba>(std::size_t(size) * size)};
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            float r = 0, g = 0, b = 0, a = 0;  // premultiplied sums
            for (int sy = 0; sy < ss; ++sy) {
                for (int sx = 0; sx < ss; ++sx) {
                    const float x = (px + (sx + 0.5f) / ss) / size;
                    const float y = (py + (sy + 0.5f) / ss) / size;
                    const float d = rounded_rect(x, y, 0.5f, 0.5f, 0.46f, 0.46f, 0.2f);
                    if (d > 0.0f) {
                        continue;
                    }
                    float cr, cg, cb;
                    if (in_arrow(x, y) || in_tray(x, y)) {
                        cr = 255, cg = 255, cb = 255;
                    } else if (flat) {
                        cr = 30, cg = 110, cb = 220;
                    } else {
                        // Light blue at the top to deep blue at the bottom, a darker rim.
                        const float t = clamp01((y - 0.04f) / 0.92f);
                        cr = 80 + (18 - 80) * t;
                        cg = 170 + (82 - 170) * t;
                        cb = 255 + (196 - 255) * t;
                        if (d > -0.03f) {
                            cr *= 0.8f, cg *= 0.8f, cb *= 0.85f;
                        }
                    }
                    r += cr, g += cg, b += cb, a += 1.0f;
                }
            }
            Rgba& out = img.px[std::size_t(py) * size + px];
            if (a > 0) {
                out.r = static_cast<std::uint8_t>(std::lround(r / a));
                out.g = static_cast<std::uint8_t>(std::lround(g / a));
                out.b = static_cast<std::uint8_t>(std::lround(b / a));
                out.a = static_cast<std::uint8_t>(std::lround(255.0f * a / (ss * ss)));
            }
        }
    }
    return img;
}

// ---- palette (median cut over the opaque colours of the largest picture) ----

using Colour = std::array<int, 3>;

std::vector<Colour> median_cut(std::vector<Colour> colours, std::size_t count) {
    std::vector<std::vector<Colour>> boxes{std::move(colours)};
    while (boxes.size() < count) {
        std::size_t pick = boxes.size();
        int best_range = 0;
        int best_channel = 0;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            if (boxes[i].size() < 2) {
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                auto [lo, hi] = std::minmax_element(
                    boxes[i].begin(), boxes[i].end(),
                    [c](const Colour& p, const Colour& q) { return p[c] < q[c]; });
                const int range = (*hi)[c] - (*lo)[c];
                if (range > best_range) {
                    best_range = range, best_channel = c, pick = i;
                }
            }
        }
        if (pick == boxes.size()) {
            break;
        }
        auto& box = boxes[pick];
        std::sort(box.begin(), box.end(),
                  [c = best_channel](const Colour& p, const Colour& q) { return p[c] < q[c]; });
        std::vector<Colour> upper(box.begin() + box.size() / 2, box.end());
        box.resize(box.size() / 2);
        boxes.push_back(std::move(upper));
    }
    std::vector<Colour> palette;
    for (const auto& box : boxes) {
        Colour sum{0, 0, 0};
        for (const auto& c : box) {
            sum[0] += c[0], sum[1] += c[1], sum[2] += c[2];
        }
        const int n = static_cast<int>(std::max<std::size_t>(box.size(), 1));
        palette.push_back({sum[0] / n, sum[1] / n, sum[2] / n});
    }
    return palette;
}

// Index 0 is the transparent colour; the rest come from the picture.
std::vector<Colour> make_palette(const Image& img, int bpp) {
    std::vector<Colour> colours;
    for (const Rgba& p : img.px) {
        if (p.a >= 128) {
            colours.push_back({p.r, p.g, p.b});
        }
    }
    auto palette = median_cut(std::move(colours), (std::size_t{1} << bpp) - 1);
    palette.insert(palette.begin(), Colour{0, 0, 0});
    palette.resize(std::size_t{1} << bpp, Colour{0, 0, 0});
    return palette;
}

std::vector<std::uint8_t> quantise(const Image& img, const std::vector<Colour>& palette,
                                   std::size_t used) {
    std::vector<std::uint8_t> indices(img.px.size(), 0);
    for (std::size_t i = 0; i < img.px.size(); ++i) {
        const Rgba& p = img.px[i];
        if (p.a < 128) {
            continue;
        }
        int best = 1;
        int best_d = 1 << 30;
        for (std::size_t k = 1; k < used; ++k) {
            const int dr = palette[k][0] - p.r, dg = palette[k][1] - p.g, db = palette[k][2] - p.b;
            const int d = dr * dr + dg * dg + db * db;
            if (d < best_d) {
                best_d = d, best = static_cast<int>(k);
            }
        }
        indices[i] = static_cast<std::uint8_t>(best);
    }
    return indices;
}

// ---- writers ----

void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back((v >> (8 * i)) & 0xFF);
    }
}
void put32be(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        out.push_back((v >> (8 * i)) & 0xFF);
    }
}

void png_chunk(std::vector<std::uint8_t>& out, const char* type,
               const std::vector<std::uint8_t>& data) {
    put32be(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32be(out, static_cast<std::uint32_t>(crc32(0, body.data(), body.size())));
}

int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// rows: raw scanlines (without filter byte); bytes_per_pixel used by the filters (1 for
// palette pictures, which keep filter 0 as the format recommends).
std::vector<std::uint8_t> png(int size, int depth, int colour_type,
                              const std::vector<std::vector<std::uint8_t>>& rows,
                              const std::vector<Colour>* palette) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    put32be(ihdr, size);
    put32be(ihdr, size);
    ihdr.push_back(static_cast<std::uint8_t>(depth));
    ihdr.push_back(static_cast<std::uint8_t>(colour_type));
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(0);
    png_chunk(out, "IHDR", ihdr);
    if (palette != nullptr) {
        std::vector<std::uint8_t> plte;
        for (const auto& c : *palette) {
            plte.push_back(c[0]), plte.push_back(c[1]), plte.push_back(c[2]);
        }
        png_chunk(out, "PLTE", plte);
        png_chunk(out, "tRNS", {0});  // index 0 transparent, all others opaque
    }
    std::vector<std::uint8_t> raw;
    const int bpp = colour_type == 6 ? 4 : 1;
    std::vector<std::uint8_t> prev(rows.empty() ? 0 : rows[0].size(), 0);
    for (const auto& row : rows) {
        std::vector<std::uint8_t> best_line;
        long best_cost = -1;
        const int filters = colour_type == 6 ? 5 : 1;
        for (int f = 0; f < filters; ++f) {
            std::vector<std::uint8_t> line{static_cast<std::uint8_t>(f)};
            long cost = 0;
            for (std::size_t i = 0; i < row.size(); ++i) {
                const int a = i >= std::size_t(bpp) ? row[i - bpp] : 0;
                const int b = prev[i];
                const int c = i >= std::size_t(bpp) ? prev[i - bpp] : 0;
                int pred = 0;
                switch (f) {
                    case 1:
                        pred = a;
                        break;
                    case 2:
                        pred = b;
                        break;
                    case 3:
                        pred = (a + b) / 2;
                        break;
                    case 4:
                        pred = paeth(a, b, c);
                        break;
                    default:
                        break;
                }
                const auto v = static_cast<std::uint8_t>(row[i] - pred);
                line.push_back(v);
                cost += v < 128 ? v : 256 - v;
            }
            if (best_cost < 0 || cost < best_cost) {
                best_cost = cost, best_line = std::move(line);
            }
        }
        raw.insert(raw.end(), best_line.begin(), best_line.end());
        prev = row;
    }
    uLongf packed_size = compressBound(raw.size());
    std::vector<std::uint8_t> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), raw.size(), 9) != Z_OK) {
        std::fprintf(stderr, "make_icon: zlib failed\n");
        std::exit(1);
    }
    packed.resize(packed_size);
    png_chunk(out, "IDAT", packed);
    png_chunk(out, "IEND", {});
    return out;
}

std::vector<std::uint8_t> png_indexed(const Image& img, int bpp,
                                      const std::vector<Colour>& palette) {
    const auto indices = quantise(img, palette, palette.size());
    std::vector<std::vector<std::uint8_t>> rows;
    for (int y = 0; y < img.size; ++y) {
        std::vector<std::uint8_t> row((img.size * bpp + 7) / 8, 0);
        for (int x = 0; x < img.size; ++x) {
            const std::uint8_t idx = indices[std::size_t(y) * img.size + x];
            if (bpp == 8) {
                row[x] = idx;
            } else {
                row[x / 2] |= (x % 2 == 0) ? static_cast<std::uint8_t>(idx << 4) : idx;
            }
        }
        rows.push_back(std::move(row));
    }
    return png(img.size, bpp, 3, rows, &palette);
}

std::vector<std::uint8_t> png_rgba(const Image& img) {
    std::vector<std::vector<std::uint8_t>> rows;
    for (int y = 0; y < img.size; ++y) {
        std::vector<std::uint8_t> row;
        for (int x = 0; x < img.size; ++x) {
            const Rgba& p = img.px[std::size_t(y) * img.size + x];
            row.push_back(p.r), row.push_back(p.g), row.push_back(p.b), row.push_back(p.a);
        }
        rows.push_back(std::move(row));
    }
    return png(img.size, 8, 6, rows, nullptr);
}

std::size_t stride(int width, int bpp) {
    return std::size_t((width * bpp + 31) / 32) * 4;
}

// A bitmap picture: header with the doubled height, palette, colour rows and the transparency
// mask, both bottom-up.
std::vector<std::uint8_t> bmp(const Image& img, int bpp, const std::vector<Colour>* palette) {
    const int n = img.size;
    const std::size_t xor_stride = stride(n, bpp);
    const std::size_t and_stride = stride(n, 1);
    std::vector<std::uint8_t> out;
    put32(out, 40);
    put32(out, n);
    put32(out, 2 * n);
    put16(out, 1);
    put16(out, bpp);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>((xor_stride + and_stride) * n));
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    std::vector<std::uint8_t> indices;
    if (palette != nullptr) {
        for (const auto& c : *palette) {
            out.push_back(c[2]), out.push_back(c[1]), out.push_back(c[0]), out.push_back(0);
        }
        indices = quantise(img, *palette, palette->size());
    }
    for (int y = n - 1; y >= 0; --y) {
        std::vector<std::uint8_t> row(xor_stride, 0);
        for (int x = 0; x < n; ++x) {
            const std::size_t i = std::size_t(y) * n + x;
            const Rgba& p = img.px[i];
            if (bpp == 32) {
                row[x * 4 + 0] = p.b, row[x * 4 + 1] = p.g, row[x * 4 + 2] = p.r;
                row[x * 4 + 3] = p.a;
            } else if (bpp == 8) {
                row[x] = indices[i];
            } else {
                row[x / 2] |=
                    (x % 2 == 0) ? static_cast<std::uint8_t>(indices[i] << 4) : indices[i];
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    for (int y = n - 1; y >= 0; --y) {
        std::vector<std::uint8_t> row(and_stride, 0);
        for (int x = 0; x < n; ++x) {
            const Rgba& p = img.px[std::size_t(y) * n + x];
            const bool transparent = bpp == 32 ? p.a == 0 : p.a < 128;
            if (transparent) {
                row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

struct Picture {
    int size;
    int bpp;
    std::vector<std::uint8_t> bytes;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icon OUTPUT.ico\n");
        return 2;
    }
    const Image big = render(256, false);
    const auto palette4 = make_palette(big, 4);
    const auto palette8 = make_palette(big, 8);

    std::vector<Picture> pictures;
    for (int bpp : {4, 8}) {
        const auto& palette = bpp == 4 ? palette4 : palette8;
        for (int size : {16, 32, 48, 256}) {
            const Image img = size == 256 ? big : render(size, false);
            pictures.push_back(
                {size, bpp,
                 size == 256 ? png_indexed(img, bpp, palette) : bmp(img, bpp, &palette)});
        }
    }
    for (int size : {16, 20, 32, 40, 48, 60, 64, 72, 80, 96, 128}) {
        pictures.push_back({size, 32, bmp(render(size, false), 32, nullptr)});
    }
    pictures.push_back({256, 32, png_rgba(big)});
    pictures.push_back({256, 32, png_rgba(render(256, true))});

    std::vector<std::uint8_t> out;
    put16(out, 0);
    put16(out, 1);
    put16(out, static_cast<unsigned>(pictures.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * pictures.size());
    for (const auto& p : pictures) {
        out.push_back(p.size >= 256 ? 0 : static_cast<std::uint8_t>(p.size));
        out.push_back(p.size >= 256 ? 0 : static_cast<std::uint8_t>(p.size));
        out.push_back(p.bpp == 4 ? 16 : 0);
        out.push_back(0);
        put16(out, 1);
        put16(out, p.bpp);
        put32(out, static_cast<std::uint32_t>(p.bytes.size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(p.bytes.size());
    }
    for (const auto& p : pictures) {
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!file) {
        std::fprintf(stderr, "make_icon: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("make_icon: wrote %s (%zu pictures, %zu bytes)\n", argv[1], pictures.size(),
                out.size());
    return 0;
}
