/*
 * Checks two-part messages, the replaceable translation hook, formatting in both languages, and
 * the Result type that carries either a value or such a message as its error. The hook is shared
 * by the whole process, so the test that installs one also holds a guard.
 */
#include <util/result.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace util_translation_tests {

namespace {
// Removes the hook even when a test returns early; otherwise later tests would see its
// translations.
struct HookGuard {
    ~HookGuard() { SetTranslationHook(nullptr); }
};
} // namespace

TEST(UtilTranslation, BilingualStr)
{
    bilingual_str msg{"a", "A"};
    // Untranslated text fills both halves, so the same "-b" is appended to each.
    msg += Untranslated("-b");
    EXPECT_EQ(msg.original, "a-b");
    EXPECT_EQ(msg.translated, "A-b");
    const bilingual_str joined = msg + bilingual_str{"c", "C"};
    EXPECT_EQ(joined.original, "a-bc");
    EXPECT_EQ(joined.translated, "A-bC");
    EXPECT_FALSE(joined.empty());
    // Emptiness follows the untranslated half only.
    EXPECT_TRUE((bilingual_str{"", "x"}).empty());
    EXPECT_FALSE((bilingual_str{"x", ""}).empty());
    msg.clear();
    EXPECT_TRUE(msg.empty());
    EXPECT_TRUE(msg.translated.empty());
}

TEST(UtilTranslation, Hook)
{
    HookGuard guard;
    EXPECT_EQ(_("Hello").original, "Hello");
    EXPECT_EQ(_("Hello").translated, "Hello");
    SetTranslationHook([](const char* lit) { return std::string{"<"} + lit + ">"; });
    // The hook receives the literal with its %s still in place: translation comes before
    // formatting.
    const bilingual_str t = _("Hello %s");
    EXPECT_EQ(t.original, "Hello %s");
    EXPECT_EQ(t.translated, "<Hello %s>");
    EXPECT_EQ(TranslateBilingual("x").translated, "<x>");
    // Untranslated bypasses the installed hook.
    EXPECT_EQ(Untranslated("y").translated, "y");
    SetTranslationHook(nullptr);
    EXPECT_EQ(_("Hello").translated, "Hello");
}

TEST(UtilTranslation, FormatBilingual)
{
    const bilingual_str fmt{"Cannot load %s: %s (%d)", "Kann %s nicht laden: %s (%d)"};
    const bilingual_str reason{"file missing", "Datei fehlt"};
    // A plain argument goes into both halves, while a bilingual one supplies its matching half to
    // each: "file missing" to the first, "Datei fehlt" to the second.
    const bilingual_str out = FormatBilingual(fmt, std::string{"wallet"}, reason, 7);
    EXPECT_EQ(out.original, "Cannot load wallet: file missing (7)");
    EXPECT_EQ(out.translated, "Kann wallet nicht laden: Datei fehlt (7)");
    // One argument for three specifiers throws instead of giving a partial message.
    EXPECT_THROW(FormatBilingual(fmt, 1), tinyformat::format_error);
}

TEST(UtilResult, ValueAndError)
{
    const util::Result<int> ok{5};
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 5);
    EXPECT_EQ(ok.value(), 5);
    EXPECT_TRUE(util::ErrorString(ok).empty());

    const util::Result<int> bad{util::Error{Untranslated("broken")}};
    EXPECT_FALSE(bad);
    EXPECT_EQ(util::ErrorString(bad).original, "broken");
    EXPECT_EQ(bad.value_or(9), 9);

    // An error may carry an empty message and is still an error.
    const util::Result<std::string> empty_err{util::Error{}};
    EXPECT_FALSE(empty_err.has_value());
    EXPECT_TRUE(util::ErrorString(empty_err).empty());

    util::Result<std::unique_ptr<int>> owned{std::make_unique<int>(3)};
    // The first star opens the Result, the second the pointer it owns; a move-only value can then
    // be moved out.
    EXPECT_EQ(**owned, 3);
    std::unique_ptr<int> moved = std::move(*owned);
    EXPECT_EQ(*moved, 3);

    const util::Result<void> done{};
    EXPECT_TRUE(done);
    const util::Result<void> failed{util::Error{_("no")}};
    EXPECT_FALSE(failed);
    EXPECT_EQ(util::ErrorString(failed).translated, "no");

    // A bilingual_str value is a value, not an error.
    const util::Result<bilingual_str> text{Untranslated("v")};
    EXPECT_TRUE(text);
    EXPECT_EQ(text->original, "v");
}

TEST(UtilResult, ReadingErrorAsValueAborts)
{
    const util::Result<int> bad{util::Error{Untranslated("e")}};
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH((void)bad.value(), "Assertion `has_value\\(\\)' failed");
}

} // namespace util_translation_tests
