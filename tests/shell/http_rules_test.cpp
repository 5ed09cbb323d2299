// The pure rules of the local server: Range values, request-target
// translation, HTTP dates, media types and the bridge's checks.
#include <gtest/gtest.h>

#include "webgui/shell/http_rules.hpp"

namespace ostrel::http {
namespace {

// Checks the server's string rules as plain functions, without a socket or a file. Most tests are
// tables: each row holds an input and the expected result, and a loop runs the rule on it with the
// input in the failure message. Refusal shows in the result itself, as an empty optional, a false
// or the unusable flag. In a range row, start and end are both inclusive and are compared only
// when ok is true.
struct RangeCase {
    const char* value;
    std::uint64_t size;
    bool ok;
    std::uint64_t start, end;
};

TEST(RangeRule, TableOfValues) {
    // An end past the file is cut to size - 1, so 100-999 of 500 gives 100 to 499. A suffix counts
    // from the back: -200 gives 500 - 200 = 300 to 499, and one longer than the file gives all of
    // it. Numbers too big for 64 bits must not wrap: as an end or a suffix they are cut, as a
    // start they lie past the file and are refused. Spaces and a plus sign are accepted; several
    // ranges, another unit or an empty file are not.
    const RangeCase cases[] = {
        {"bytes=0-", 500, true, 0, 499},
        {"bytes=0-1", 500, true, 0, 1},
        {"bytes=-200", 500, true, 300, 499},
        {"bytes=-900", 500, true, 0, 499},
        {"bytes=100-999", 500, true, 100, 499},
        {"bytes= 10 - 20", 500, true, 10, 20},
        {" bytes =0-0", 500, true, 0, 0},
        {"bytes=+5-+6", 500, true, 5, 6},
        {"bytes=499-499", 500, true, 499, 499},
        {"bytes=0-99999999999999999999999999", 500, true, 0, 499},
        {"bytes=-99999999999999999999999999", 500, true, 0, 499},
        {"bytes=500-", 500, false, 0, 0},
        {"bytes=-0", 500, false, 0, 0},
        {"bytes=0-1,5-9", 500, false, 0, 0},
        {"items=0-9", 500, false, 0, 0},
        {"Bytes=0-9", 500, false, 0, 0},
        {"bytes=-", 500, false, 0, 0},
        {"bytes=9-3", 500, false, 0, 0},
        {"bytes=", 500, false, 0, 0},
        {"bytes", 500, false, 0, 0},
        {"", 500, false, 0, 0},
        {"bytes=a-b", 500, false, 0, 0},
        {"bytes=1.5-2", 500, false, 0, 0},
        {"bytes=5--3", 500, false, 0, 0},
        {"bytes=--5", 500, false, 0, 0},
        {"bytes=99999999999999999999999-", 500, false, 0, 0},
        {"bytes=0-", 0, false, 0, 0},
        {"bytes=-5", 0, false, 0, 0},
        {"bytes=0-0", 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("Range: ") + c.value + " size " + std::to_string(c.size));
        const auto r = parse_range(c.value, c.size);
        // ASSERT and not EXPECT: reading start from an empty optional would be undefined. It ends
        // the whole test, so later rows do not run after a mismatch.
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->start, c.start);
            EXPECT_EQ(r->end, c.end);
        }
    }
}

// parts are the decoded path segments below the served root; trailing tells whether the path ended
// in a slash.
struct TranslateCase {
    const char* target;
    std::vector<std::string> parts;
    bool trailing;
};

TEST(TranslateRule, StaysInsideTheRoot) {
    // Query and fragment go first, then escapes are decoded, and only then is the path split: %2f
    // separates parts and %2e%2e acts as "..". Each ".." drops the part before it and does nothing
    // at the root, so in /a/b/../../../x the first two remove b and a, the third has no effect,
    // and x remains. Broken escapes stay as they are written.
    const TranslateCase cases[] = {
        {"/index.html", {"index.html"}, false},
        {"/index.html?x=1", {"index.html"}, false},
        {"/index.html#frag", {"index.html"}, false},
        {"/index.html#a?b", {"index.html"}, false},
        {"/index.html?a#b", {"index.html"}, false},
        {"/a%20b.mp4", {"a b.mp4"}, false},
        {"/videos/%E4%B8%AD.mp4", {"videos", "\xE4\xB8\xAD.mp4"}, false},
        {"/../../etc/passwd", {"etc", "passwd"}, false},
        {"/%2e%2e/%2E%2E/etc/passwd", {"etc", "passwd"}, false},
        {"/a/b/../../../x", {"x"}, false},
        {"/a/./b//c/", {"a", "b", "c"}, true},
        {"/a%2fb", {"a", "b"}, false},
        {"/videos/", {"videos"}, true},
        {"/", {}, true},
        {"", {}, false},
        {"relative/../../x", {"x"}, false},
        {"/%", {"%"}, false},
        {"/%zz%4", {"%zz%4"}, false},
        {"/..%2f..%2fx", {"x"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto t = translate_target(c.target);
        EXPECT_EQ(t.parts, c.parts);
        EXPECT_EQ(t.trailing_slash, c.trailing);
        EXPECT_FALSE(t.unusable);
    }
    // A decoded zero byte would end the path early in C file calls, so the target is marked
    // instead of translated.
    EXPECT_TRUE(translate_target("/a%00b").unusable);
}

TEST(TranslateRule, QueryAndPathOfATarget) {
    EXPECT_EQ(target_path("/sprites?x=1#y"), "/sprites");
    EXPECT_EQ(target_query("/sprites?x=1#y"), "x=1");
    // A question mark after the # belongs to the fragment, so there is no query.
    EXPECT_EQ(target_query("/sprites#y?x=1"), "");
    // The value comes back decoded, and a bare name without "=" elsewhere in the query does no
    // harm.
    EXPECT_EQ(query_param("a=1&token=ab%20c&b", "token"), "ab c");
    EXPECT_EQ(query_param("a=1&b", "token"), std::nullopt);
    // Present but empty is an empty string; only a missing name gives nullopt.
    EXPECT_EQ(query_param("token=", "token"), "");
}

TEST(HttpDate, WritesAndReadsTheThreeForms) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    // The two-digit year 94 is read as 1994.
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    // In this form a one-digit day is padded with a second space.
    EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), 784111777);
    // Refused are a zone other than GMT, an unknown month, hour 25 and a time without seconds.
    for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 +0800", "Sun, 06 Foo 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49 GMT"})
        EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
}

TEST(ContentType, ByExtensionThenLowerCase) {
    // The type comes from what follows the last dot of the last path component, in either letter
    // case. A name that merely starts with a dot has no extension, and a dot in a folder name does
    // not count.
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"data.json", "application/json; charset=utf-8"},
        {"icon.svg", "image/svg+xml"},
        {"a.png", "image/png"},
        {"sprites/abc.jpg", "image/jpeg"},
        {"x.webp", "image/webp"},
        {"favicon.ico", "image/vnd.microsoft.icon"},
        {"f.woff2", "font/woff2"},
        {"clip.mp4", "video/mp4"},
        {"clip.MP4", "video/mp4"},
        {"clip.m4v", "video/mp4"},
        {"clip.mov", "video/quicktime"},
        {"clip.webm", "video/webm"},
        {"clip.mkv", "video/x-matroska"},
        {"clip.avi", "video/x-msvideo"},
        {"clip.flv", "video/x-flv"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"archive.xyz", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {".mp4", "application/octet-stream"},
        {"dir.mp4/file", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(FolderRedirect, NeverNamesAnotherHost) {
    // Browsers read a Location that starts with two slashes, or a slash and a backslash, as naming
    // a host. The leading run of both is therefore reduced to one slash. The closing slash goes
    // before the query, and the fragment is dropped: /sub?a=1#f becomes /sub/?a=1. An encoded %5C
    // is not decoded, so it stays part of the path.
    const std::pair<const char*, const char*> cases[] = {
        {"/sub", "/sub/"},
        {"/sub?a=1#f", "/sub/?a=1"},
        {"//sub", "/sub/"},
        {"/\\evil.example/..", "/evil.example/../"},
        {"/\\/\\//evil.example/..?x", "/evil.example/../?x"},
        {"\\\\evil.example/..", "/evil.example/../"},
        {"/%5Cevil.example/..", "/%5Cevil.example/../"},
        {"", "/"},
    };
    for (const auto& [target, location] : cases) EXPECT_EQ(folder_location(target), location) << target;
}

TEST(BridgeChecks, CookieValues) {
    // Names are compared whole, so "ss" does not answer for "s", and spaces around name and value
    // are trimmed. "s=" gives an empty value, while "s" without "=" counts as absent.
    const std::tuple<const char*, const char*, std::optional<std::string_view>> cases[] = {
        {"s=abc", "s", "abc"},
        {"a=1; s=abc; b=2", "s", "abc"},
        {" s = abc ;", "s", "abc"},
        {"ss=abc; s=", "s", ""},
        {"ss=abc", "s", std::nullopt},
        {"xs=abc; s", "s", std::nullopt},
        {"", "s", std::nullopt},
    };
    for (const auto& [header, name, value] : cases) EXPECT_EQ(cookie_value(header, name), value) << header;
}

TEST(BridgeChecks, HostOriginAndToken) {
    EXPECT_TRUE(host_allowed("127.0.0.1:8080", 8080));
    EXPECT_TRUE(host_allowed("localhost:8080", 8080));
    EXPECT_TRUE(host_allowed("LocalHost:8080", 8080));
    for (const char* bad : {"127.0.0.1", "127.0.0.1:8081", "evil.example:8080", "127.0.0.1:80800",
                            "x127.0.0.1:8080", "", "localhost.evil:8080"})
        EXPECT_FALSE(host_allowed(bad, 8080)) << bad;
    EXPECT_TRUE(origin_allowed("http://127.0.0.1:8080", 8080));
    EXPECT_TRUE(origin_allowed("http://localhost:8080", 8080));
    // An empty Origin is refused here, although the bridge accepts a call that has no Origin
    // header at all; the two cases must be kept apart.
    for (const char* bad : {"null", "http://evil.example:8080", "https://127.0.0.1:8080", "http://127.0.0.1:8081", ""})
        EXPECT_FALSE(origin_allowed(bad, 8080)) << bad;
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abc", "abd"));
    // A matching beginning is not enough; the lengths must agree too.
    EXPECT_FALSE(same_secret("abc", "ab"));
}

}  // namespace
}  // namespace ostrel::http
