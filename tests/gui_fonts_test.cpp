/*
 * Tests the font layer against the shipped behaviour: reading font files, with each failure
 * printed as one warning line on stderr; the default font keys of each family; display_text, which
 * maps picture characters to private-use code points; and the atlas that a headless UI builds from
 * all of these. Tests that check warnings capture stderr around the calls and compare the whole
 * text, so both the wording and the order count. Atlas tests run one frame of a test::HeadlessUi
 * first, because the atlas is built there. refresh_font_atlas returns whether it rebuilt the
 * atlas.
 */
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_freetype.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/startup.hpp"
#include "platform/gui/font_atlas.hpp"
#include "platform/gui/fonts.hpp"
#include "support/headless_ui.hpp"
#include "support/temp_dir.hpp"

namespace zelvora::gui {
namespace {

// The first character of a UTF-8 text.
char32_t first_codepoint(const std::string& s) {
    // The lead byte picks the length and the continuation bytes are not checked, so s must hold a
    // well-formed character; for "\xEE\x80\x80" this gives (0xE & 0x0F) << 12 = 0xE000.
    const auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (b(0) < 0x80) {
        return b(0);
    }
    if (b(0) < 0xE0) {
        return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    }
    if (b(0) < 0xF0) {
        return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    }
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// A private-use character of the range E000–F8FF takes exactly three UTF-8 bytes, so a size of 3
// with such a first code point means the text is that one character and nothing else.
bool is_stand_in(const std::string& s) {
    const char32_t c = first_codepoint(s);
    return s.size() == 3 && c >= 0xE000 && c <= 0xF8FF;
}

// A missing file and a file that is not a font both give an empty result and one warning each,
// printed in the order of the calls.
TEST(FontFiles, UnreadableAndUnusableFilesWarnInOrder) {
    const zelvora::test::TempDir dir("gui-fonts");
    const auto not_a_font = (dir / "not-a-font.ttf").string();
    std::ofstream(not_a_font) << "this is plain text, not a font\n";
    const std::string missing = (dir / "missing.ttf").string();

    testing::internal::CaptureStderr();
    const auto first = read_font_file("SegoeUI", missing);
    const auto second = read_font_file("Sylfaen", not_a_font);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(err, "WARNING: Could not load font 'SegoeUI' from " + missing +
                       "\nWARNING: Could not load font 'Sylfaen' from " + not_a_font + "\n");
}

// This reads real fonts through system_font_paths, so it depends on the fonts installed on the
// machine that runs it; a warning from any of the three reads fails the stderr check.
TEST(FontFiles, SystemRolesAndBuiltinFontAreUsable) {
    const SystemFontPaths paths = system_font_paths();
    testing::internal::CaptureStderr();
    const auto sans = read_font_file("SegoeUI", paths.segoe_ui);
    const auto georgian = read_font_file("Sylfaen", paths.sylfaen);
    // Font folders hold links to the files they share.
    const zelvora::test::TempDir dir("gui-fonts");
    const auto link = dir / "linked.ttf";
    // The read has to follow a symbolic link, because font folders link to shared files.
    std::filesystem::create_symlink(paths.segoe_ui, link);
    const auto linked = read_font_file("SegoeUI", link.string());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(sans) << paths.segoe_ui;
    EXPECT_TRUE(georgian) << paths.sylfaen;
    EXPECT_TRUE(linked) << link;

    // The built-in font is static data in the program, larger than 100 000 bytes, and
    // font_data_problem finds nothing wrong with it.
    const FontData noto = builtin_noto_sans();
    EXPECT_TRUE(noto.is_static());
    EXPECT_GT(noto.bytes().size(), 100'000u);
    EXPECT_EQ(font_data_problem(noto.bytes()), std::nullopt);
}

TEST(FontDefinitionsTest, DefaultsHaveTheSansMonoSymbolAndEmojiFaces) {
    const FontDefinitions defs = default_font_definitions();
    const auto& proportional = defs.families.at(FontFamily::Proportional);
    const auto& monospace = defs.families.at(FontFamily::Monospace);
    // Comparing vectors also checks the order of the keys in each family.
    EXPECT_EQ(proportional,
              (std::vector<std::string>{"DejaVuSans", "NotoSansSymbols2", "NotoColorEmoji"}));
    EXPECT_EQ(monospace,
              (std::vector<std::string>{"DejaVuSansMono", "NotoSansSymbols2", "NotoColorEmoji"}));
    for (const auto& key : proportional) {
        EXPECT_TRUE(defs.font_data.contains(key)) << key;
    }
    // Equal sets compare equal even with separately read bytes.
    EXPECT_EQ(defs, default_font_definitions());
}

TEST(DisplayText, MapsPictureCharactersToStableStandIns) {
    // Plain text, Georgian letters and a text symbol such as ✓ come back unchanged; only picture
    // characters are replaced.
    EXPECT_EQ(display_text("Download 3.0.10"), "Download 3.0.10");
    EXPECT_EQ(display_text("ჩამოტვირთვა დასრულდა ✓"), "ჩამოტვირთვა დასრულდა ✓");

    const std::string box = display_text("📦");
    const std::string blue = display_text("🔵");
    EXPECT_TRUE(is_stand_in(box)) << box;
    EXPECT_TRUE(is_stand_in(blue)) << blue;
    // Each picture gets its own code point, and the same picture gives the same one on every call.
    EXPECT_NE(box, blue);
    EXPECT_EQ(display_text("📦"), box);
    // The mapping works one character at a time, so the text around a picture is kept as it
    // stands.
    EXPECT_EQ(display_text("📁  Browse…"), display_text("📁") + "  Browse…");

    // Malformed UTF-8 shows as the replacement character.
    EXPECT_EQ(display_text("a\xFF"
                           "b"),
              "a\xEF\xBF\xBD"
              "b");
}

// The pictures sit at private-use code points; the same code points in a file name, a folder or
// an error text show as the replacement character, never as a picture.
TEST(DisplayText, PrivateUseCharactersOfATextNeverShowAPicture) {
    const std::string box = display_text("📦");
    ASSERT_TRUE(is_stand_in(box));
    // A private-use character that is already in the text becomes U+FFFD, so the text itself can
    // never bring up a picture.
    EXPECT_EQ(display_text(box), "\uFFFD");
    // E000 and F8FF are the two ends of the range and are both replaced.
    EXPECT_EQ(display_text("a\uE000b\uF8FF"), "a\uFFFDb\uFFFD");
    EXPECT_EQ(display_text("\uF900"), "\uF900");  // just past the area
}

// Strong text is drawn from the bold face of each family that has one installed, not from the
// regular face emboldened by the rasteriser.
TEST(FontAtlas, StrongTextUsesTheBoldFace) {
    test::HeadlessUi ui;
    ui.frame([](GuiContext&) {});
    ImFont* strong = style_font(TextStyle::Strong);
    ImFont* body = style_font(TextStyle::Body);
    ASSERT_NE(strong, nullptr);
    ASSERT_NE(strong, body);
    ASSERT_GT(strong->ConfigDataCount, 0);
    // The first source of the strong font is the face file that was loaded for it.
    const ImFontConfig& cfg = strong->ConfigData[0];
    FT_Library library = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    FT_Face face = nullptr;
    // FreeType opens the same bytes from memory to read the style flags stored in the file; FontNo
    // selects the face inside a collection file.
    ASSERT_EQ(FT_New_Memory_Face(library, static_cast<const FT_Byte*>(cfg.FontData),
                                 cfg.FontDataSize, cfg.FontNo, &face),
              0);
    // The bold flag comes from the file itself, while the builder's bold flag stays off, so the
    // weight is not made up by the rasteriser.
    EXPECT_TRUE(face->style_flags & FT_STYLE_FLAG_BOLD)
        << face->family_name << " " << face->style_name;
    EXPECT_EQ(cfg.FontBuilderFlags & ImGuiFreeTypeBuilderFlags_Bold, 0u);
    // The face is freed before the library that owns it.
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    // The same letters, so the same lines: only the weight differs.
    EXPECT_FLOAT_EQ(strong->FontSize, body->FontSize);
}

TEST(FontAtlas, ColourSymbolsBecomePicturesDrawnInColour) {
    test::HeadlessUi ui;
    // The characters are registered before the frame, so the atlas built in that frame holds their
    // glyphs.
    add_glyph_text("✅ ● 📦");
    ui.frame([](GuiContext&) {});

    // ✅ exists only in the colour emoji font; ● is text in DejaVu Sans.
    EXPECT_TRUE(is_stand_in(display_text("✅")));
    EXPECT_EQ(display_text("●"), "●");

    ImFont* body = style_font(TextStyle::Body);
    ASSERT_NE(body, nullptr);
    const std::string box = display_text("📦");
    // Searching without fallback gives null for a missing glyph, instead of quietly returning the
    // fallback glyph.
    const ImFontGlyph* glyph =
        body->FindGlyphNoFallback(static_cast<ImWchar>(first_codepoint(box)));
    ASSERT_NE(glyph, nullptr);
    EXPECT_TRUE(glyph->Colored);
    EXPECT_GT(glyph->X1 - glyph->X0, 8.0f);

    // The picture's texels carry colour (the parcel is brown), not a white coverage mask.
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    // The texture has 4 bytes per texel in R, G, B, A order.
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    int coloured = 0;
    // The glyph's U and V coordinates lie between 0 and 1, so they are multiplied by the texture's
    // size to get texel rows and columns.
    for (int y = static_cast<int>(glyph->V0 * h); y < static_cast<int>(glyph->V1 * h); ++y) {
        for (int x = static_cast<int>(glyph->U0 * w); x < static_cast<int>(glyph->U1 * w); ++x) {
            const unsigned char* p = pixels + (std::size_t(y) * w + x) * 4;
            // This counts texels that are nearly opaque and much redder than blue; a white
            // coverage mask has equal red and blue and so counts none.
            coloured += p[3] > 200 && p[0] > p[2] + 40;
        }
    }
    EXPECT_GT(coloured, 10);
}

TEST(FontAtlas, InstallingTheSameSetChangesNothing) {
    test::HeadlessUi ui;
    ui.frame([](GuiContext&) {});
    install_fonts(ui.context(), test::test_font_definitions());
    // Installing the same definitions again leaves the atlas as it is, so no rebuild is reported.
    EXPECT_FALSE(refresh_font_atlas(ui.backend(), 1.0f));

    FontDefinitions only_mono = test::test_font_definitions();
    only_mono.family(FontFamily::Proportional) = {"DejaVuSansMono"};
    install_fonts(ui.context(), only_mono);
    // A changed set rebuilds once; the refresh after that finds nothing new to do.
    EXPECT_TRUE(refresh_font_atlas(ui.backend(), 1.0f));
    EXPECT_FALSE(refresh_font_atlas(ui.backend(), 1.0f));
}

TEST(FontAtlas, NewCharactersRebuildTheAtlasOnce) {
    test::HeadlessUi ui;
    ui.frame([](GuiContext&) {});
    EXPECT_FALSE(font_atlas_outdated());
    // U+0531 is not in any text registered before, so adding it marks the atlas as outdated until
    // one refresh.
    add_glyph_text("Ա");
    EXPECT_TRUE(font_atlas_outdated());
    EXPECT_TRUE(refresh_font_atlas(ui.backend(), 1.0f));
    EXPECT_FALSE(font_atlas_outdated());
    ASSERT_NE(style_font(TextStyle::Body)->FindGlyphNoFallback(0x0531), nullptr);
}

// fontconfig answers ":lang=ka" with its best match even where no font has Georgian letters; such
// a file gets the font warning and is left out, as a missing one would be.
TEST(ProgramFonts, GeorgianRoleWithoutGeorgianLettersWarnsAndIsLeftOut) {
    const char* dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const char* latin_only = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";
    // The test depends on these exact system paths and is skipped when either file is absent.
    if (!std::filesystem::exists(dejavu) || !std::filesystem::exists(latin_only)) {
        GTEST_SKIP() << "no DejaVu Sans or Noto Sans";
    }
    testing::internal::CaptureStderr();
    FontDefinitions defs = app::program_font_definitions({dejavu, latin_only});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("WARNING: Could not load font 'Sylfaen' from ") + latin_only + "\n");
    FontDefinitions defaults = default_font_definitions();
    // The expected proportional family has one role key at the front, the default keys in their
    // order after it, and one more key at the end.
    std::vector<std::string> expected = {"SegoeUI"};
    for (const auto& key : defaults.family(FontFamily::Proportional)) {
        expected.push_back(key);
    }
    expected.emplace_back("NotoSans");
    EXPECT_EQ(defs.family(FontFamily::Proportional), expected);
    // The file rejected for the Georgian role adds no font data under that key.
    EXPECT_FALSE(defs.font_data.contains("Sylfaen"));
}

}  // namespace
}  // namespace zelvora::gui
