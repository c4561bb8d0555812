/*
 * One pass copies bytes and folds valid escapes: "%41" joins 4 and 1 into the byte 0x41 and uses
 * up three characters, while a trailing "%4" stays text.
 */
#include <util/url.h>

#include <crypto/hex_base.h>

std::string UrlDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && text.size() - i >= 3) {
            const int hi = HexDigitValue(text[i + 1]);
            const int lo = HexDigitValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>((hi << 4) | lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}
