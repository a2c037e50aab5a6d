// The length bounds count characters: one to four bytes each, a byte that is
// not UTF-8 as one; the text of the bound is French and of kind too_large.
#include "base/text_bound.hpp"

#include <gtest/gtest.h>

namespace tolvaranix::base {
namespace {

std::string repeated_text(std::string_view one, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += one;
    return s;
}

TEST(TextBound, CountsCharactersNotBytes) {
    struct Case {
        std::string text;
        bool fits;
    };
    const Case cases[] = {
        {"", true},
        {repeated_text("a", 200), true},
        {repeated_text("a", 201), false},
        {repeated_text("é", 200), true},          // 400 bytes
        {repeated_text("é", 201), false},
        {repeated_text("😀", 200), true},         // 800 bytes, the most that can fit
        {repeated_text("😀", 200) + "a", false},
        {repeated_text("\xff", 200), true},       // bad bytes count one each
        {repeated_text("\xff", 201), false},
        {repeated_text("😀", 198) + "\xf0\x9f", true},  // a cut character: two bad bytes
        {repeated_text("😀", 199) + "\xf0\x9f", false},
        {std::string(1u << 20, 'n'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(fits_chars(c.text, kMaxNameChars), c.fits) << c.text.size() << " octets";
}

TEST(TextBound, RefusalsAndCutNames) {
    auto name = check_name_length(repeated_text("é", 201));
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error(), "Nom trop long (max 200 caractères)");
    EXPECT_TRUE(name.error().is(ErrorKind::too_large));
    EXPECT_EQ(check_title_length(repeated_text("t", 201)).error(), "Titre trop long (max 200 caractères)");
    EXPECT_EQ(check_description_length(repeated_text("d", 2001)).error(), "Description trop longue (max 2000 caractères)");
    EXPECT_TRUE(check_description_length(repeated_text("d", 2000)));

    EXPECT_EQ(bounded_name("Docs"), "Docs");
    EXPECT_EQ(bounded_name(repeated_text("é", 5000)), repeated_text("é", 200));
    EXPECT_EQ(bounded_name(std::string(1u << 20, 'n')), std::string(200, 'n'));
}

}  // namespace
}  // namespace tolvaranix::base
