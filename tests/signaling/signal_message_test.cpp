/*
 * Checks the text that makeSignalMessage writes and what readSignalMessage makes of text from a
 * peer, with no network involved. The writer is held to exact bytes, so member order, escaping and
 * left-out members all count. The reader is held to a table of accepted and refused texts, and a
 * last round trip feeds one into the other.
 */
#include "signaling/signal_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace duetline {
namespace {

// `name` only labels a failure. An `sdp` of nullopt and an empty one are separate inputs, though
// both leave the member out.
struct WriteCase {
    const char* name;
    std::string type;
    std::optional<std::string> sdp;
    std::string expected;
};

TEST(SignalMessageTest, WritesCompactJsonWithMembersInByteOrder) {
    // In the raw strings \r\n is four characters, the JSON escape, while the inputs hold real CR
    // and LF bytes. The 0xff case splits its literals because a hex escape takes every hex digit
    // after it: "\xffb" would be one escape, not 0xff and 'b'.
    const WriteCase cases[] = {
        {"hello", "hello", std::nullopt, R"({"type":"hello"})"},
        {"crlf escaped", "offer", "v=0\r\ns=-\r\n", R"({"sdp":"v=0\r\ns=-\r\n","type":"offer"})"},
        {"empty sdp left out", "answer", "", R"({"type":"answer"})"},
        {"quote backslash tab", "answer", "a\"b\\c\td", R"({"sdp":"a\"b\\c\td","type":"answer"})"},
        {"control byte", "offer", std::string("x\x01y"), R"({"sdp":"x\u0001y","type":"offer"})"},
        {"utf8 unescaped", "offer", "caf\xc3\xa9 \xe2\x82\xac",
         "{\"sdp\":\"caf\xc3\xa9 \xe2\x82\xac\",\"type\":\"offer\"}"},
        {"invalid utf8 replaced", "offer",
         "a\xff"
         "b",
         "{\"sdp\":\"a\xef\xbf\xbd"
         "b\",\"type\":\"offer\"}"},
    };
    for (const WriteCase& c : cases) {
        EXPECT_EQ(makeSignalMessage(c.type, c.sdp), c.expected) << c.name;
    }
    EXPECT_EQ(makeSignalMessage("hello").size(), 16u);
}

TEST(SignalMessageTest, WritesTheResumeTokenFirstAndOnlyWhenGiven) {
    EXPECT_EQ(makeSignalMessage("hello", std::nullopt, "pw+/1"),
              R"({"resume":"pw+/1","type":"hello"})");
    EXPECT_EQ(makeSignalMessage("hello", std::nullopt, ""), R"({"type":"hello"})");
    EXPECT_EQ(makeSignalMessage("hello", std::nullopt, std::nullopt), R"({"type":"hello"})");
}

// An `expected` of nullopt means the whole text is refused, not that a member is absent.
struct ReadCase {
    const char* text;
    std::optional<SignalMessage> expected;
};

TEST(SignalMessageTest, ReadsObjectsAndRejectsEverythingElse) {
    using M = SignalMessage;
    // A type that is present must be a string, and a missing one reads as "". A number as sdp is
    // dropped from a "hello" but refuses an "offer" or "answer".
    const ReadCase cases[] = {
        {R"({"sdp":"v=0\r\n","type":"offer"})", M{"offer", "v=0\r\n"}},
        {R"({"type":"answer"})", M{"answer", std::nullopt}},
        {R"({"type":"Hello"})", M{"Hello", std::nullopt}},
        {R"({"type":"hello "})", M{"hello ", std::nullopt}},
        {R"({"sdp":"x"})", M{"", "x"}},
        {"{\"type\":\"answer\",\"sdp\":\"caf\xc3\xa9\",\"extra\":[1,2]}",
         M{"answer", "caf\xc3\xa9"}},
        {R"({"type":"hello","sdp":5})", M{"hello", std::nullopt}},
        {R"({"type":"answer","sdp":"\u00e9\n"})", M{"answer", "\xc3\xa9\n"}},
        {R"({"type":5})", std::nullopt},
        {R"({"type":null,"sdp":"x"})", std::nullopt},
        {R"({"type":"offer","sdp":5})", std::nullopt},
        {R"({"type":"answer","sdp":{"a":1}})", std::nullopt},
        {R"([{"type":"hello"}])", std::nullopt},
        {"42", std::nullopt},
        {R"("hello")", std::nullopt},
        {"", std::nullopt},
        {"{\"type\":\"hel", std::nullopt},
        {"\xff\xfe garbage", std::nullopt},
        {"{\"type\":\"a\xff\"}", std::nullopt},
        {R"({"resume":"pw","type":"hello"})", M{"hello", std::nullopt, "pw"}},
        {R"({"type":"hello","resume":7})", M{"hello", std::nullopt, std::nullopt}},
    };
    for (const ReadCase& c : cases) {
        const std::optional<SignalMessage> message = readSignalMessage(c.text);
        // Stops the test on a mismatch, so `c.expected` is known to hold a value when it is
        // dereferenced below.
        ASSERT_EQ(message.has_value(), c.expected.has_value()) << c.text;
        if (message) {
            EXPECT_EQ(message->type, c.expected->type) << c.text;
            EXPECT_EQ(message->sdp, c.expected->sdp) << c.text;
            EXPECT_EQ(message->resume, c.expected->resume) << c.text;
        }
    }
}

TEST(SignalMessageTest, WrittenMessagesReadBack) {
    // Holds CRLF, a quote, a backslash and a two-byte UTF-8 character.
    const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=x:\"\\\xc3\xa9\r\n";
    const std::optional<SignalMessage> message = readSignalMessage(makeSignalMessage("offer", sdp));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, "offer");
    EXPECT_EQ(message->sdp, sdp);
}

}  // namespace
}  // namespace duetline
