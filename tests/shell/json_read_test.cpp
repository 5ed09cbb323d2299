// The linear JSON reader of page calls and stored files: the same values as
// the library's own reader, in the same member order, for every shape; the
// depth limit; and reading stopped from outside.
#include <gtest/gtest.h>

#include <string>

#include "webgui/shell/json.hpp"

namespace ostrel::test {
namespace {

TEST(ReadJson, GivesWhatTheLibrarysReaderGives) {
    const char* const texts[] = {
        "null", "true", "false", "0", "-12", "18446744073709551615", "1.5e300", "-0.0", "\"\"",
        "\"\\u00e9\\ud83d\\ude00 早\"", "[]", "{}", "[[], {}, [[[]]]]",
        R"({"b": 1, "a": 2, "c": {"z": [1, 2, {"y": null}], "x": "t"}})",
        R"([{"id": "a.mp4", "tag": "近"}, {"id": "b.mp4"}, {}])",
        // A repeated key keeps its first place and takes the last value.
        R"({"a": 1, "b": 2, "a": 3})",
        R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,
            "k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k3":"again","k18":18,"k0":"first"})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const json mine = read_json(text, 64);
        const json theirs = json::parse(text);
        EXPECT_EQ(mine, theirs);
        EXPECT_EQ(mine.dump(), theirs.dump());  // member order too
    }
}

TEST(ReadJson, RefusesWhatIsNoJsonOrNestedTooDeeply) {
    for (const std::string text : {"", "{", "[1,", "[\xff]", "{\"a\" 1}", "[1] x", "nul", "01"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(read_json(text, 64), JsonReadError);
    }
    EXPECT_NO_THROW(read_json(std::string(64, '[') + std::string(64, ']'), 64));
    EXPECT_THROW(read_json(std::string(65, '[') + std::string(65, ']'), 64), JsonReadError);
    EXPECT_THROW(read_json(std::string(100000, '{') , 64), JsonReadError);
    EXPECT_THROW(read_json(R"({"a":{"b":{"c":1}}})", 2), JsonReadError);
}

TEST(ReadJson, StopsWhenAskedTo) {
    std::string text = "[";
    for (int i = 0; i < 100000; ++i) text += i ? ",{}" : "{}";
    text += "]";
    int asked = 0;
    EXPECT_THROW(read_json(text, 64, [&] { return ++asked < 3; }), JsonReadError);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(read_json(text, 64, [] { return true; }).size(), 100000u);
}

}  // namespace
}  // namespace ostrel::test
