#ifndef TARNWICK_UTIL_TRANSLATION_H
#define TARNWICK_UTIL_TRANSLATION_H

#include <tinyformat.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

/**
 * A user-facing message: the untranslated text (for logs and RPC replies) and its translation
 * (for the user interface). An untranslated message carries the same text twice.
 */
struct bilingual_str {
    std::string original;
    std::string translated;

    bilingual_str& operator+=(const bilingual_str& rhs)
    {
        original += rhs.original;
        translated += rhs.translated;
        return *this;
    }

    /** Empty when the untranslated text is empty. */
    bool empty() const { return original.empty(); }

    void clear()
    {
        original.clear();
        translated.clear();
    }
};

inline bilingual_str operator+(bilingual_str lhs, const bilingual_str& rhs)
{
    lhs += rhs;
    return lhs;
}

/** A message that is not translated: both halves are the text. */
inline bilingual_str Untranslated(std::string original) { return {original, original}; }

namespace util {
/** Translates a message literal. An empty function means no translation is installed. */
using TranslateFn = std::function<std::string(const char*)>;
} // namespace util

/** Installs the process-wide translation hook (an empty function removes it). Set once, at start-up. */
void SetTranslationHook(util::TranslateFn fn);

/** The hook's translation of a literal, or the literal itself when no hook is installed. */
std::string TranslateLiteral(const char* literal);

/** A translatable message literal: {literal, its translation}. */
inline bilingual_str TranslateBilingual(const char* literal) { return {literal, TranslateLiteral(literal)}; }

/** Marks a literal as translatable. */
inline bilingual_str _(const char* literal) { return TranslateBilingual(literal); }

namespace util::detail {
template <typename T>
const T& OriginalHalf(const T& arg) { return arg; }
inline const std::string& OriginalHalf(const bilingual_str& arg) { return arg.original; }
template <typename T>
const T& TranslatedHalf(const T& arg) { return arg; }
inline const std::string& TranslatedHalf(const bilingual_str& arg) { return arg.translated; }
} // namespace util::detail

/**
 * Formats both halves of a message with the same arguments: the untranslated format with the
 * untranslated arguments, the translated format with the translated ones. An argument that is itself
 * a bilingual_str contributes its matching half.
 */
template <typename... Args>
bilingual_str FormatBilingual(const bilingual_str& fmt, const Args&... args)
{
    return bilingual_str{tinyformat::format(fmt.original, util::detail::OriginalHalf(args)...),
                         tinyformat::format(fmt.translated, util::detail::TranslatedHalf(args)...)};
}

#endif // TARNWICK_UTIL_TRANSLATION_H
