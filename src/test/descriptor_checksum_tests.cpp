/*
 * Pins down the eight-character descriptor checksum: which characters it accepts, how it is
 * appended to a text, read back from it and verified. Computing returns an empty string for a text
 * with a character outside the set, while verifying returns false and names the reason. On success
 * verifying narrows the caller's span to the payload; on failure it changes nothing but the error.
 */
#include <script/descriptor.h>

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace descriptor_checksum_tests {

TEST(DescriptorChecksumTest, WorkedExamples)
{
    EXPECT_EQ(ComputeDescriptorChecksum(std::string_view{"raw(deadbeef)"}), "89f8spxm");
    EXPECT_EQ(AppendDescriptorChecksum("raw(deadbeef)"), "raw(deadbeef)#89f8spxm");
    // Empty text has a checksum of its own, so an empty result stands for rejected input and not
    // for empty input.
    EXPECT_EQ(ComputeDescriptorChecksum(std::string_view{""}), "7h0w2xvg");
    EXPECT_EQ(DescriptorChecksumOf("raw(deadbeef)"), "89f8spxm");
    EXPECT_EQ(DescriptorChecksumOf("raw(deadbeef)#89f8spxm"), "89f8spxm");
    // One changed character, q for m, makes the given checksum wrong, and the result is empty
    // rather than the computed one.
    EXPECT_EQ(DescriptorChecksumOf("raw(deadbeef)#89f8spxq"), "");
    EXPECT_EQ(DescriptorChecksumOf("raw(\t)"), "");
}

TEST(DescriptorChecksumTest, CharacterSet)
{
    // Exactly the 95 characters of the three groups take part; among them the space, the quote and the backslash.
    int accepted{0};
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop. Where char is signed, the values from 128 on arrive negative and must be rejected too.
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        if (!ComputeDescriptorChecksum(std::span<const char>{&ch, 1}).empty()) ++accepted;
    }
    EXPECT_EQ(accepted, 95);
    for (const char* text : {" ", "\"", "\\", "#", "`", "~", "H", "h", "'", "{", "}"}) {
        EXPECT_EQ(ComputeDescriptorChecksum(std::string_view{text}).size(), 8u) << text;
    }
    // One byte outside the set rejects the whole text, as the two bytes of the UTF-8 letter in the
    // last example show.
    for (const char* text : {"\t", "\n", "\x7f", "\x80", "\xff", "raw(\xc3\xa9)"}) {
        EXPECT_EQ(ComputeDescriptorChecksum(std::string_view{text}), "") << text;
    }
    // Outside the set, the text is still written, followed by a "#" alone.
    EXPECT_EQ(AppendDescriptorChecksum("raw(\t)"), "raw(\t)#");
    // Both hardened markers are read, and the checksum tells them apart.
    EXPECT_NE(ComputeDescriptorChecksum(std::string_view{"pk([00000000/1']02aa)"}),
              ComputeDescriptorChecksum(std::string_view{"pk([00000000/1h]02aa)"}));
}

TEST(DescriptorChecksumTest, Verify)
{
    struct Case {
        std::string text;
        bool require;
        std::string error; // empty: success
        std::string payload;
    };
    // The order is: more than one #, missing checksum, length, characters, comparison. For
    // example, raw(dead\tbeef)#89f8spxm passes the first three and fails on the tab before its
    // checksum is compared. The comparison minds case, so 89F8SPXM fails.
    const Case cases[] = {
        {"raw(deadbeef)#89f8spxm", true, "", "raw(deadbeef)"},
        {"raw(deadbeef)#89f8spxm", false, "", "raw(deadbeef)"},
        {"raw(deadbeef)", false, "", "raw(deadbeef)"},
        {"#7h0w2xvg", true, "", ""},
        {"", false, "", ""},
        {"raw(deadbeef)", true, "Missing checksum", ""},
        {"", true, "Missing checksum", ""},
        {"raw(deadbeef)#89f8spxm#", false, "Multiple '#' symbols", ""},
        {"raw(deadbeef)##89f8spxm", true, "Multiple '#' symbols", ""},
        {"raw(deadbeef)#", false, "Expected 8 character checksum, not 0 characters", ""},
        {"#", true, "Expected 8 character checksum, not 0 characters", ""},
        {"raw(deadbeef)#89f8spx", false, "Expected 8 character checksum, not 7 characters", ""},
        {"raw(deadbeef)#89f8spxmq", false, "Expected 8 character checksum, not 9 characters", ""},
        {"raw(deadbeef)#89F8SPXM", false, "Provided checksum '89F8SPXM' does not match computed checksum '89f8spxm'", ""},
        {"raw(deadbeef)#89f8spxq", true, "Provided checksum '89f8spxq' does not match computed checksum '89f8spxm'", ""},
        {"raw(dead\tbeef)", false, "Invalid characters in payload", ""},
        {"raw(dead\tbeef)#89f8spxm", false, "Invalid characters in payload", ""},
        {"raw(\xc3\xa9)", false, "Invalid characters in payload", ""},
        // The checks run in a fixed order: the first that fails names the message.
        {"raw(\t)#a#b", false, "Multiple '#' symbols", ""},
        {"raw(\t)", true, "Missing checksum", ""},
        {"raw(\t)#abc", false, "Expected 8 character checksum, not 3 characters", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::span<const char> sp{c.text.data(), c.text.size()};
        // A marker value: it shows whether a call wrote to the output, even if it wrote an empty
        // string.
        std::string error{"untouched"};
        std::string checksum{"untouched"};
        const bool ok = VerifyDescriptorChecksum(sp, c.require, error, &checksum);
        EXPECT_EQ(ok, c.error.empty());
        if (ok) {
            EXPECT_EQ(std::string(sp.begin(), sp.end()), c.payload);
            // Holds also when the text had no checksum: the output is then the computed one.
            EXPECT_EQ(checksum, ComputeDescriptorChecksum(sp));
            EXPECT_EQ(error, "untouched");
        } else {
            EXPECT_EQ(error, c.error);
            // A failure leaves the text and the checksum output as they were.
            EXPECT_EQ(sp.data(), c.text.data());
            EXPECT_EQ(sp.size(), c.text.size());
            EXPECT_EQ(checksum, "untouched");
        }
    }
    // Without the checksum output (when only the characters may be checked) every case ends the same.
    for (const Case& c : cases) {
        SCOPED_TRACE("no output: " + c.text);
        std::span<const char> sp{c.text.data(), c.text.size()};
        std::string error{"untouched"};
        EXPECT_EQ(VerifyDescriptorChecksum(sp, c.require, error), c.error.empty());
        EXPECT_EQ(error, c.error.empty() ? "untouched" : c.error);
        EXPECT_EQ(std::string(sp.begin(), sp.end()), c.error.empty() ? c.payload : c.text);
    }
    // The checksum output is optional.
    const std::string text{"raw(deadbeef)#89f8spxm"};
    std::span<const char> sp{text.data(), text.size()};
    std::string error;
    EXPECT_TRUE(VerifyDescriptorChecksum(sp, true, error));
    // The 22 characters shrink to the 13 of raw(deadbeef); the # and the eight after it are cut
    // off.
    EXPECT_EQ(sp.size(), 13u);
}

} // namespace descriptor_checksum_tests
