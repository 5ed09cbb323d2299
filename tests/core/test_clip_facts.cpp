// What a clip's file and the files beside it say about it: prompts from
// container tags and sidecar files (outside input, cleaned), and picture
// size and length from one ffprobe run on real clips made by ffmpeg.
#include "core/clip_facts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/discovery.hpp"
#include "support/test_support.hpp"

using ostrel::test::ClipOptions;
using ostrel::test::make_clip;
using ostrel::test::TempDir;
using ostrel::test::write_text;
namespace core = ostrel::core;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Appends whole strings, so a character of several bytes stays intact; the fill constructor of
// std::string can repeat only a single byte. A count of 0 gives an empty string.
std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// An empty optional means there is no prompt, which is what text that is blank after trimming
// gives. Text that is not valid UTF-8 is refused whole instead of being repaired.
TEST(ClipFacts, CleanPrompt) {
    struct Case {
        const char* what;
        std::string in;
        std::optional<std::string> out;
    };
    // In the line-end case "\r\n" gives one break, not two. In the control case the bytes 1B, 01
    // and 7F go, while the printable "[31m" stays. The C1 literal is split before "c" because a
    // hex escape takes in every hex digit that follows, so "\x85c" would be a single escape. The
    // last three inputs are an overlong "/", the surrogate U+D800 and two bytes of a three-byte
    // character.
    const std::vector<Case> cases = {
        {"blanks at both ends", "  a cat on a roof \n", "a cat on a roof"},
        {"byte order mark and every kind of line end", "\xEF\xBB\xBFone\r\ntwo\rthree\nfour", "one\ntwo\nthree\nfour"},
        {"tabs become blanks", "a\tb", "a b"},
        {"control characters go, the text around them stays", "red\x1b[31m\x01 sky\x7f", "red[31m sky"},
        {"C1 controls and marks that reorder text go", "ab\xC2\x85" "c\u202Ed\u2066e", "abcde"},
        {"Chinese kept, ideographic space trimmed", "\u3000清晨的天空\u3000", "清晨的天空"},
        {"line separators become line breaks", "a\u2028b", "a\nb"},
        {"only white space", " \n\t\u3000 ", std::nullopt},
        {"not UTF-8", "caf\xE9", std::nullopt},
        {"an overlong form", "\xC0\xAF", std::nullopt},
        {"a surrogate", "\xED\xA0\x80", std::nullopt},
        {"cut short inside a character", "\xE5\xA4", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(core::clean_prompt(c.in), c.out) << c.what;

    // The limit counts characters, not bytes: this one takes three bytes in UTF-8, so the result
    // is three times PROMPT_MAX_CHARS bytes long. Text over the limit is cut, not refused.
    const auto long_one = core::clean_prompt(repeat("字", core::PROMPT_MAX_CHARS + 500));
    ASSERT_TRUE(long_one);
    EXPECT_EQ(*long_one, repeat("字", core::PROMPT_MAX_CHARS));
}

TEST(ClipFacts, PromptInJson) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const std::vector<Case> cases = {
        {R"({"prompt": "a red car", "seed": 7})", "a red car"},
        {R"(  {"Prompt": "upper case key"})", "upper case key"},
        {R"({"prompt": "  trimmed\u0007 "})", "trimmed"},
        {R"({"prompt": 3})", std::nullopt},
        {R"({"negative_prompt": "blur"})", std::nullopt},
        {R"(["prompt", "x"])", std::nullopt},
        {R"({"prompt": "unfinished)", std::nullopt},
        {"a plain sentence", std::nullopt},
    };
    // Broken JSON and plain sentences must come back as an empty optional. An exception from the
    // parser would fail the test.
    for (const auto& c : cases) EXPECT_EQ(core::prompt_in_json(c.in), c.out) << c.in;
}

TEST(ClipFacts, WhereThePromptComesFrom) {
    TempDir d;
    const fs::path clip = d / "take.mp4";
    // The tags come from JSON built below, so this need not be a playable clip. Its path matters:
    // it gives the folder to search and the name "take", which sidecars and repeated titles are
    // matched against.
    write_text(clip, "stand-in");
    struct Case {
        const char* what;
        json tags;
        std::vector<std::pair<std::string, std::string>> sidecars;  // name, content
        // Either both are set or both are empty. The loop tests text alone before it reads the two
        // of them.
        std::optional<std::string> text, from;
    };
    // One byte over the limit. Such a file is ignored as a whole, not read up to the limit.
    const std::string big(core::SIDECAR_MAX_BYTES + 1, 'x');
    // The cases fix an order of preference: a JSON prompt in a tag beats a text sidecar, take.json
    // beats take.txt, a text sidecar beats a plain tag, and a plain description beats a title. A
    // source that yields no prompt does not end the search: with {"seed": 1} in the comment, the
    // title "a dog" is still found.
    const std::vector<Case> cases = {
        {"a comment tag", {{"comment", "a plain comment"}}, {}, "a plain comment", "tag:comment"},
        {"a JSON prompt in a tag, any letter case", {{"COMMENT", R"({"prompt": "from json"})"}}, {}, "from json",
         "tag:comment:json"},
        {"a sidecar text before a plain tag", {{"comment", "plain"}}, {{"take.txt", "beside\n"}}, "beside",
         "file:take.txt"},
        {"a JSON prompt in a tag before a sidecar", {{"description", R"({"prompt": "tagged"})"}},
         {{"take.txt", "beside"}}, "tagged", "tag:description:json"},
        {"the JSON sidecar before the text one", json::object(),
         {{"take.json", R"({"prompt": "json side"})"}, {"take.txt", "text side"}}, "json side", "file:take.json"},
        {"a JSON sidecar without a prompt", json::object(), {{"take.json", R"({"seed": 1})"}, {"take.txt", "text side"}},
         "text side", "file:take.txt"},
        {"comment before description before title", {{"title", "t"}, {"description", "d"}}, {}, "d",
         "tag:description"},
        {"a tag holding other JSON is no prompt", {{"comment", R"({"seed": 1})"}, {"title", "a dog"}}, {}, "a dog",
         "tag:title"},
        {"a title that repeats the base name", {{"title", "take"}}, {}, std::nullopt, std::nullopt},
        {"a title that repeats the file name", {{"title", "take.mp4"}}, {}, std::nullopt, std::nullopt},
        {"other tags are not prompts", {{"encoder", "Lavf60"}, {"artist", "me"}}, {}, std::nullopt, std::nullopt},
        {"a sidecar too large", json::object(), {{"take.txt", big}}, std::nullopt, std::nullopt},
        {"a sidecar that is not UTF-8", json::object(), {{"take.txt", "\xff\xfe"}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The cases share one folder, so both sidecars are cleared first. A take.txt left from an
        // earlier case would win over a plain tag. Removing a file that is not there is no error.
        for (const char* n : {"take.txt", "take.json"}) fs::remove(d / n);
        for (const auto& [name, content] : c.sidecars) write_text(d / name, content);
        const json probe = {{"format", {{"tags", c.tags}}}};
        const auto found = core::generator_prompt(probe, clip);
        EXPECT_EQ(found.has_value(), c.text.has_value()) << c.what;
        // The check above does not stop the test, so this guard keeps a mismatch from reading an
        // empty optional and lets the remaining cases run.
        if (found && c.text) {
            EXPECT_EQ(found->text, *c.text) << c.what;
            EXPECT_EQ(found->from, *c.from) << c.what;
        }
    }

    // A folder of the sidecar's name is not read.
    for (const char* n : {"take.txt", "take.json"}) fs::remove(d / n);
    // The folder can be made only because the loop above removed any file of that name. The empty
    // object passed below has no "format" entry at all, which must count as having no tags.
    fs::create_directories(d / "take.txt");
    EXPECT_FALSE(core::generator_prompt(json::object(), clip));
}

TEST(ClipFacts, ReadFromRealClips) {
    TempDir d;
    const std::string ffprobe = core::_find_binary("ffprobe");
    make_clip(d / "tagged.mp4", 2,
              ClipOptions{}.with_size("160x90").with_metadata("comment", "清晨的天空，远处有山").with_metadata("title", "tagged"));
    // Taller than wide, so a mix-up of width and height would show.
    make_clip(d / "json.mp4", 1, ClipOptions{}.with_size("96x128").with_metadata("description", R"({"prompt": "a tall shot", "seed": 3})"));
    make_clip(d / "plain.mkv", 1);
    // The line break at the end is not part of the prompt expected below: sidecar text is cleaned
    // like any other.
    write_text(d / "plain.txt", "从旁边的文件读到的提示词\n");
    write_text(d / "broken.mp4", "not a clip");
    write_text(d / "broken.json", R"({"prompt": "still read"})");

    const auto tagged = core::read_clip_facts(d / "tagged.mp4", ffprobe);
    EXPECT_TRUE(tagged.probed);
    EXPECT_EQ(tagged.width, 160);
    EXPECT_EQ(tagged.height, 90);
    // The length of an encoded clip need not match the requested one exactly, hence the tolerance.
    EXPECT_NEAR(tagged.duration, 2.0, 0.1);
    ASSERT_TRUE(tagged.prompt);
    EXPECT_EQ(tagged.prompt->text, "清晨的天空，远处有山");
    EXPECT_EQ(tagged.prompt->from, "tag:comment");

    const auto js = core::read_clip_facts(d / "json.mp4", ffprobe);
    EXPECT_EQ(js.width, 96);
    EXPECT_EQ(js.height, 128);
    ASSERT_TRUE(js.prompt);
    EXPECT_EQ(js.prompt->text, "a tall shot");
    EXPECT_EQ(js.prompt->from, "tag:description:json");

    const auto plain = core::read_clip_facts(d / "plain.mkv", ffprobe);
    ASSERT_TRUE(plain.prompt);
    EXPECT_EQ(plain.prompt->text, "从旁边的文件读到的提示词");
    EXPECT_EQ(plain.prompt->from, "file:plain.txt");

    // A file ffprobe cannot read: size and length unknown, the sidecar still read.
    const auto broken = core::read_clip_facts(d / "broken.mp4", ffprobe);
    // Zero stands for unknown in both fields. The exact comparison with 0.0 is sound because
    // nothing was measured.
    EXPECT_EQ(broken.width, 0);
    EXPECT_EQ(broken.duration, 0.0);
    ASSERT_TRUE(broken.prompt);
    EXPECT_EQ(broken.prompt->text, "still read");

    // Without the tool: nothing probed, sidecars still read.
    const auto no_tool = core::read_clip_facts(d / "plain.mkv", "");
    // An empty path stands for a missing ffprobe. The clip is the one read successfully above, so
    // the lack of a probe here comes from the tool and not from the file.
    EXPECT_FALSE(no_tool.probed);
    ASSERT_TRUE(no_tool.prompt);
    EXPECT_EQ(no_tool.prompt->from, "file:plain.txt");
}

TEST(ClipFacts, ChosenStreamAndShownSize) {
    struct Case {
        const char* what;
        json streams;
        // Width then height as displayed, after any rotation; 0 and 0 when there is no video
        // stream.
        std::pair<long long, long long> size;
    };
    // A cover picture loses to a real stream even when larger, 1000 by 1000 against 640 by 360,
    // yet is used when nothing else exists. A turn of -90 swaps the sides, so 1920 by 1080 becomes
    // 1080 by 1920. The turn may be a string in a tag or a number in the side data, and sizes may
    // be strings too. json::array is spelled out because nested braces alone could be taken for an
    // object.
    const std::vector<Case> cases = {
        {"a cover picture larger than the real stream",
         json::array({{{"codec_type", "video"}, {"width", 1000}, {"height", 1000}, {"disposition", {{"attached_pic", 1}}}},
                      {{"codec_type", "video"}, {"width", 640}, {"height", 360}}}),
         {640, 360}},
        {"only a cover picture", json::array({{{"codec_type", "video"}, {"width", 300}, {"height", 300}, {"disposition", {{"attached_pic", 1}}}}}),
         {300, 300}},
        {"a quarter turn by tag", json::array({{{"codec_type", "video"}, {"width", 1920}, {"height", 1080}, {"tags", {{"rotate", "-90"}}}}}),
         {1080, 1920}},
        {"a quarter turn by display matrix",
         json::array({{{"codec_type", "video"}, {"width", "1280"}, {"height", "720"}, {"side_data_list", json::array({{{"rotation", -90}}})}}}),
         {720, 1280}},
        {"no video stream", json::array({{{"codec_type", "audio"}}}), {0, 0}},
    };
    // The chosen stream goes straight into shown_size, so the audio-only case also checks that the
    // two agree on how "no stream" is passed along.
    for (const auto& c : cases)
        EXPECT_EQ(core::shown_size(core::chosen_video_stream(json{{"streams", c.streams}})), c.size) << c.what;
}

}  // namespace
