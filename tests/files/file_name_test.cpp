// Stored names of dropped files and the sizes their refusals show.
#include "files/file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace dera {
namespace {

TEST(SanitizeFileName, StoresASafeName) {
    const std::string a179(179, 'a');
    const struct {
        std::string sent;
        std::string stored;
    } cases[] = {
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\me\\report.final.PDF", "report.final.PDF"},
        {"a/b\\c/..", "file"},
        {"my photo (1).jpeg", "my-photo-1.jpeg"},
        {".bashrc", "bashrc"},
        {"...hidden..", "hidden"},
        {"name.", "name"},
        {"v1.2-beta", "v1.2-beta"},
        {"a..b", "a.b"},
        {"---", "file"},
        {"", "file"},
        {".", "file"},
        {"-rf .tar.gz", "rf-.tar.gz"},
        {"x.", "x"},
        {"a\nb\tc\x01", "a-b-c"},
        {"résumé (final).pdf", "résumé-final.pdf"},
        {"日本語 ファイル.テキスト", "日本語-ファイル.テキスト"},
        {"photo.jpeg😀", "photo.jpeg"},  // not an extension: the emoji becomes a dash
        {"Ⅻ½²", "Ⅻ½²"},                 // numerals of other kinds count as digits
        {"x.abcdefghijkl", "x.abcdefghijkl"},
        // Length: 180 bytes at most before the extension, cut on a character boundary.
        {std::string(300, 'a'), std::string(180, 'a')},
        {std::string(200, 'a') + ".abcdefghijkl", std::string(180, 'a') + ".abcdefghijkl"},
        {std::string(200, 'a') + ".abcdefghijklm", std::string(180, 'a')},
        {a179 + " b", a179},  // the cut leaves a dash at the end, which goes too
        {[] {
             std::string s = "a";
             for (int i = 0; i < 150; ++i) s += "é";
             return s;
         }(),
         [] {
             std::string s = "a";
             for (int i = 0; i < 89; ++i) s += "é";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_file_name(c.sent), c.stored) << "sent: " << c.sent;
    }
}

TEST(FormatSize, UsesDecimalUnitsWithOneDecimal) {
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {999, "999 bytes"},
        {1000, "1.0 KB"},
        {1500, "1.5 KB"},
        {41943040, "41.9 MB"},
        {104857600, "104.9 MB"},
        {17179869185ull, "17.2 GB"},
        {UINT64_MAX, "18446744073.7 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace dera
