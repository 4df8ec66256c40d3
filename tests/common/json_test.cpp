/*
 * Exercises the JSON reader and writer from both ends: numbers keep their kind and shortest text,
 * malformed input is refused, and a written value parses back equal. parse leaves its value empty
 * on failure and puts the message in error, so the tests assert on value before they look inside
 * it.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace velmora::json;

TEST(JsonFloat, ShortestFormThatReadsBackAsTheSameFloat) {
    struct Case {
        float value;
        const char* text;
    };
    // Whole values keep a ".0", without which they would read back as UInt instead of Float; 1e20
    // needs none because its exponent already marks it. In single precision 0.1f + 0.2f rounds to
    // the same float as 0.3f, hence the same text.
    const Case cases[] = {
        {0.0f, "0.0"},         {1.0f, "1.0"},   {0.3f, "0.3"},   {1e-7f, "1e-7"},
        {48000.0f, "48000.0"}, {-0.5f, "-0.5"}, {1e20f, "1e20"}, {0.1f + 0.2f, "0.3"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
    // JSON has no spelling for NaN or infinity, so both become null.
    EXPECT_EQ(format_f32(std::nanf("")), "null");
    EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "null");
    // The F32 wrapper carries the single precision through Value to the writer.
    EXPECT_EQ(write_compact(Value(F32{0.3f})), "0.3");
    // The same value as a double is a different number and is written as one.
    EXPECT_EQ(format_f64(double(0.3f)), "0.30000001192092896");
}

TEST(JsonFloat, IgnoresTheCLocale) {
    const char* old = setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because a later setlocale call may overwrite the string that the pointer
    // refers to.
    std::string saved = old ? old : "C";
    // German numbers use a decimal comma: a conversion that followed the locale would write 0,5
    // and stop reading 0.25 after the 0.
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) setlocale(LC_NUMERIC, "C.UTF-8");
    EXPECT_EQ(format_f32(0.5f), "0.5");
    auto r = parse("[0.25]");
    ASSERT_TRUE(r.value);
    EXPECT_EQ(r.value->as_array()[0].as_double(), 0.25);
    // The locale belongs to the whole process, so later tests would inherit a changed one.
    setlocale(LC_NUMERIC, saved.c_str());
}

TEST(JsonRead, NumbersKeepTheKindTheyWereWrittenIn) {
    auto r = parse(
        R"([0, 128, 128.0, 1e2, -1, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808])");
    ASSERT_TRUE(r.value) << r.error;
    const auto& a = r.value->as_array();
    EXPECT_EQ(a[0].kind(), Kind::UInt);
    EXPECT_EQ(a[1].as_uint(), 128u);
    EXPECT_EQ(a[2].kind(), Kind::Float);
    EXPECT_EQ(a[3].kind(), Kind::Float);
    EXPECT_EQ(a[4].kind(), Kind::NegInt);
    EXPECT_EQ(a[4].as_negint(), -1);
    EXPECT_EQ(a[5].kind(), Kind::UInt);
    // 18446744073709551615 is 2^64 - 1, the largest unsigned value; the next number up no longer
    // fits and becomes a Float. At the other end, -2^63 still fits a signed 64-bit integer.
    EXPECT_EQ(a[6].as_uint(), 18446744073709551615ull);
    EXPECT_EQ(a[7].kind(), Kind::Float);
    EXPECT_EQ(a[8].kind(), Kind::NegInt);
}

TEST(JsonRead, RefusesWhatIsNotStrictJsonWithoutQuotingIt) {
    const char* bad[] = {
        "\xEF\xBB\xBF{}",    // byte-order mark
        R"({"a":1,"a":2})",  // duplicate key
        R"([1,2,])",         // trailing comma in a list
        R"({"a":1,})",       // trailing comma in an object
        R"({} x)",           // trailing bytes
        R"({"secret-content": tru})",
        "\"a\x01\"",     // control character
        "\"\xC3\x28\"",  // invalid UTF-8
        "\"\\ud800\"",   // lone surrogate
        "01",
        "1.",
        ".5",
        "+1",
        "NaN",
        "1e999",
        "",
        "  ",
        "{'a':1}",
    };
    for (const char* text : bad) {
        auto r = parse(text);
        EXPECT_FALSE(r.value) << text;
        EXPECT_NE(r.error.find("line"), std::string::npos) << r.error;
        EXPECT_EQ(r.error.find("secret"), std::string::npos) << r.error;
    }
    // These 200 nested lists are well formed, so only a limit on depth can refuse them.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_FALSE(parse(deep).value);
}

TEST(JsonRead, RepeatedMembersKeptInTextOrderOnlyWhenAsked) {
    const char* text = R"({"a":1,"b":{"c":2,"c":3},"a":4})";
    EXPECT_FALSE(parse(text).value);
    auto r = parse(text, DuplicateMembers::Keep);
    ASSERT_TRUE(r.value) << r.error;
    const auto& m = r.value->as_object().members();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].first, "a");
    EXPECT_EQ(m[2].first, "a");
    EXPECT_EQ(m[2].second.as_uint(), 4u);
    // Keep reaches nested objects too, and size() counts both "c" members.
    EXPECT_EQ(m[1].second.as_object().size(), 2u);
    // Everything else stays as strict as before.
    EXPECT_FALSE(parse(R"({"a":1,"a":2} x)", DuplicateMembers::Keep).value);
}

TEST(JsonRead, StringsAndEscapes) {
    auto r = parse(R"(["\u00e4\ud83d\ude00\n\"\\\/", "Grüße"])");
    ASSERT_TRUE(r.value) << r.error;
    EXPECT_EQ(r.value->as_array()[0].as_string(), "ä😀\n\"\\/");
    EXPECT_EQ(r.value->as_array()[1].as_string(), "Grüße");
}

TEST(JsonWrite, CompactAndPrettyKeepDeclaredOrder) {
    // "zeta" comes before "alpha" so that a writer that sorted its keys would fail here.
    Value v = Object()
                  .set("zeta", 1)
                  .set("alpha", Array{Value("x\"y\n"), Value(nullptr), Value(true)})
                  .set("empty_list", Array{})
                  .set("empty_map", Object())
                  .set("neg", -5);
    EXPECT_EQ(write_compact(v),
              R"({"zeta":1,"alpha":["x\"y\n",null,true],"empty_list":[],"empty_map":{},"neg":-5})");
    EXPECT_EQ(write_pretty(v),
              "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"x\\\"y\\n\",\n    null,\n    true\n  ],\n"
              "  \"empty_list\": [],\n  \"empty_map\": {},\n  \"neg\": -5\n}");
    // Round trip.
    auto back = parse(write_pretty(v));
    ASSERT_TRUE(back.value);
    EXPECT_EQ(*back.value, v);
    EXPECT_EQ(write_compact(Value(std::string("\x01"))), "\"\\u0001\"");
}
