// Account-service settings and the device identity.
#include <gtest/gtest.h>


#include "account_support.hpp"
#include "webgui/shell/operations.hpp"
#include "webgui/shell/platform.hpp"

namespace ostrel::test {
namespace {

// The address the tables expect when neither a settings file nor the environment supplies one.
constexpr const char* DEFAULT_URL = "http://127.0.0.1:8765";

struct SettingsCase {
    const char* name;
    std::optional<std::string> auth_json;  // nothing: no file
    // Unset and empty are different inputs: an unset variable leads to the default address, while
    // an empty one is taken as the address and stays empty.
    std::optional<std::string> env;        // nothing: variable unset
    // Keys that a row doesn't list go unchecked. A row that left this field out would hold JSON
    // null and so count as one where resolving must fail.
    json expected;                         // the keys to compare; null: resolving fails
};

// The offline_days rows fix the conversion: fractions are cut towards zero, so 2.9 gives 2 and
// -2.9 gives -2, not -3. Text is stripped and read as a whole number, so " 3 " gives 3 and empty
// text 0, but "3.5" and "seven" fail. The required rows go by emptiness: 0, null, "" and [] are
// false, while the texts "no" and "false" are true because they aren't empty.
const SettingsCase SETTINGS_CASES[] = {
    {"defaults", {}, {}, {{"required", true}, {"base_url", DEFAULT_URL}, {"offline_days", 7}}},
    {"environment address", {}, "http://10.1.2.3:9000/", {{"base_url", "http://10.1.2.3:9000"}}},
    {"empty environment address", {}, "", {{"base_url", ""}, {"required", true}}},
    {"file wins over environment, slashes removed",
     R"({"base_url": "http://h.test:1//"})", "http://env.test", {{"base_url", "http://h.test:1"}}},
    {"a list is ignored", R"(["http://x.test", 1])", "http://env.test",
     {{"base_url", "http://env.test"}, {"offline_days", 7}, {"required", true}}},
    {"malformed file is ignored", R"({"base_url": )", {}, {{"base_url", DEFAULT_URL}}},
    {"other keys are carried", R"({"extra": [1, 2]})", {}, {{"extra", {1, 2}}}},
    {"offline_days 2.9", R"({"offline_days": 2.9})", {}, {{"offline_days", 2}}},
    {"offline_days -2.9", R"({"offline_days": -2.9})", {}, {{"offline_days", -2}}},
    {"offline_days text", R"({"offline_days": " 3 "})", {}, {{"offline_days", 3}}},
    {"offline_days null", R"({"offline_days": null})", {}, {{"offline_days", 0}}},
    {"offline_days negative", R"({"offline_days": -5})", {}, {{"offline_days", -5}}},
    {"offline_days true", R"({"offline_days": true})", {}, {{"offline_days", 1}}},
    {"offline_days false", R"({"offline_days": false})", {}, {{"offline_days", 0}}},
    {"offline_days empty text", R"({"offline_days": ""})", {}, {{"offline_days", 0}}},
    {"offline_days word", R"({"offline_days": "seven"})", {}, nullptr},
    {"offline_days decimal text", R"({"offline_days": "3.5"})", {}, nullptr},
    {"offline_days list", R"({"offline_days": [3]})", {}, nullptr},
    {"required 0", R"({"required": 0})", {}, {{"required", false}}},
    {"required empty text", R"({"required": ""})", {}, {{"required", false}}},
    {"required null", R"({"required": null})", {}, {{"required", false}}},
    {"required empty list", R"({"required": []})", {}, {{"required", false}}},
    {"required text no", R"({"required": "no"})", {}, {{"required", true}}},
    {"required text false", R"({"required": "false"})", {}, {{"required", true}}},
};

TEST(AuthSettings, ResolvesTable) {
    for (const auto& c : SETTINGS_CASES) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, so that a file written for one row can't reach the next.
        TempDir dir;
        auto b = make_backend(dir);
        // Set after the backend is built, so the rows with an address here pass only if the
        // variable is read while resolving.
        EnvVar env("OSTREL_AUTH_URL", c.env);
        if (c.auth_json) write_text(b->auth_config(), *c.auth_json);
        if (c.expected.is_null()) {
            EXPECT_THROW(b->_auth_settings(), std::exception);
            continue;
        }
        // The copy is const, so the loop below uses at(): a key missing from the result then
        // throws and fails the test, whereas operator[] on a const object requires the key to
        // exist.
        const json s = b->_auth_settings();
        for (auto& [key, value] : c.expected.items()) EXPECT_EQ(s.at(key), value) << key;
    }
}

// The settings for every user of the computer lie under the environment's
// address and the user's own file.
struct LayerCase {
    const char* name;
    std::optional<std::string> system_json;  // xdg/ostrel/auth.json; nothing: no file
    std::optional<std::string> user_json;
    std::optional<std::string> env;
    json expected;
};

// The layers merge key by key, from weakest to strongest: defaults, system file, environment,
// user's file. With {"required": false, "offline_days": 3} in the system file and {"required":
// true} in the user's, the result is true and 3: the user's file replaces the one key it names and
// leaves the other. A file that is malformed or isn't an object drops out, and the layers beneath
// show through.
const LayerCase LAYER_CASES[] = {
    {"no system file: defaults", {}, {}, {}, {{"required", true}, {"base_url", DEFAULT_URL}, {"offline_days", 7}}},
    {"system file turns sign-in off", R"({"required": false})", {}, {},
     {{"required", false}, {"base_url", DEFAULT_URL}, {"offline_days", 7}}},
    {"system address", R"({"base_url": "http://site.test/"})", {}, {}, {{"base_url", "http://site.test"}}},
    {"environment wins over system file", R"({"base_url": "http://site.test"})", {}, "http://env.test",
     {{"base_url", "http://env.test"}}},
    {"user's file wins over system file", R"({"required": false, "offline_days": 3})", R"({"required": true})", {},
     {{"required", true}, {"offline_days", 3}}},
    {"user's file wins over both", R"({"base_url": "http://site.test"})", R"({"base_url": "http://me.test"})",
     "http://env.test", {{"base_url", "http://me.test"}}},
    {"malformed system file is ignored", R"({"required": fal)", {}, {}, {{"required", true}}},
    {"system list is ignored", R"([{"required": false}])", {}, {}, {{"required", true}}},
    {"system keys are carried", R"({"site": "lab"})", {}, {}, {{"site", "lab"}}},
};

TEST(AuthSettings, SystemFileLiesUnderEnvironmentAndUserFile) {
    for (const auto& c : LAYER_CASES) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto b = make_backend(dir);
        EnvVar env("OSTREL_AUTH_URL", c.env);
        // This path lies under the folder that the backend from make_backend searches for system
        // settings.
        if (c.system_json) write_text(dir / "xdg" / "ostrel" / "auth.json", *c.system_json);
        if (c.user_json) write_text(b->auth_config(), *c.user_json);
        const json s = b->_auth_settings();
        for (auto& [key, value] : c.expected.items()) EXPECT_EQ(s.at(key), value) << key;
    }
}

TEST(AuthSettings, FirstSystemFolderHoldingTheFileWins) {
    TempDir dir;
    BackendOptions opts;
    opts.app_support = dir / "support";
    opts.web_dir = dir / "web";
    opts.temp_dir = dir / "tmp";
    // Folder "a" never gets a file, so the search has to pass over it. "b" and "c" both get one,
    // and their order here decides between them.
    opts.system_config_dirs = {dir / "a", dir / "b", dir / "c"};
    write_text(dir / "web" / "index.html", "<!doctype html>");
    fs::create_directories(dir / "tmp");
    Backend b(opts);
    // Unset for the test, so that a value in the developer's own environment can't take part.
    EnvVar env("OSTREL_AUTH_URL", std::nullopt);
    write_text(dir / "b" / "ostrel" / "auth.json", R"({"required": false})");
    // Its offline_days of 1 is the marker: if the files were merged instead of the first one
    // chosen, 1 would appear below in place of the default 7.
    write_text(dir / "c" / "ostrel" / "auth.json", R"({"required": true, "offline_days": 1})");
    EXPECT_EQ(b.system_auth_config(), dir / "b" / "ostrel" / "auth.json");
    const json s = b._auth_settings();
    EXPECT_EQ(s["required"], false);
    EXPECT_EQ(s["offline_days"], 7) << "only the first file found is read";
    // The status check asks nothing when that file turns sign-in off.
    EXPECT_EQ(call_operation(b, "auth_status", json::array()), json({{"required", false}, {"logged_in", true}}));
}

TEST(AuthSettings, SystemFoldersFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        std::vector<fs::path> expected;
    };
    // The value is split at colons, and empty or relative entries are dropped. The third row has
    // four entries: the second is relative and the third empty, which leaves /opt/site/xdg and
    // /etc/xdg in their given order. When nothing usable remains, as in the last row, the list
    // falls back to /etc/xdg.
    const Case cases[] = {
        {std::nullopt, {"/etc/xdg"}},
        {"", {"/etc/xdg"}},
        {"/opt/site/xdg:relative/dir::/etc/xdg", {"/opt/site/xdg", "/etc/xdg"}},
        {"only/relative", {"/etc/xdg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EnvVar env("XDG_CONFIG_DIRS", c.value);
        EXPECT_EQ(platform::system_config_dirs(), c.expected);
    }
}

// One backend object is asked twice with the file written in between, so settings kept from the
// first call would fail the second check.
TEST(AuthSettings, ReadAfreshOnEveryCall) {
    TempDir dir;
    auto b = make_backend(dir);
    EnvVar env("OSTREL_AUTH_URL", std::nullopt);
    EXPECT_EQ(b->_auth_settings()["base_url"], DEFAULT_URL);
    write_text(b->auth_config(), R"({"base_url": "http://changed.test/"})");
    EXPECT_EQ(b->_auth_settings()["base_url"], "http://changed.test");
}

TEST(AuthSettings, EmptyAddressMeansNotConfigured) {
    TempDir dir;
    auto b = make_backend(dir);
    EnvVar env("OSTREL_AUTH_URL", "");
    // Exactly the error record: nothing was sent, so no _status or _network.
    EXPECT_EQ(call_operation(*b, "auth_send_code", json::array({"13800138000"})),
              json({{"error", "账号服务器地址未配置"}}));
    // An empty address doesn't switch sign-in off: required stays true and the page is told that
    // nobody is logged in.
    EXPECT_EQ(call_operation(*b, "auth_status", json::array()),
              json({{"required", true}, {"logged_in", false}, {"base_url", ""}}));
}

TEST(AuthSettings, BadOfflineDaysFailsThePageCall) {
    TempDir dir;
    auto b = make_backend(dir);
    write_text(b->auth_config(), R"({"offline_days": "a week"})");
    // The failed number conversion isn't swallowed or replaced by the default; it leaves the
    // operation table as a PageFault.
    EXPECT_THROW(call_operation(*b, "auth_status", json::array()), PageFault);
}

TEST(AuthSettings, SignInNotRequiredAsksNothing) {
    TempDir dir;
    auto b = make_backend(dir);
    // A working service at the configured address, so that a request sent by mistake would be
    // recorded and seen in the last check.
    Responder service([](const SeenRequest&) { return Responder::response(200, "{}"); });
    write_text(b->auth_config(),
               json({{"required", 0}, {"base_url", service.url()}}).dump());
    EXPECT_EQ(call_operation(*b, "auth_status", json::array()),
              json({{"required", false}, {"logged_in", true}}));
    EXPECT_TRUE(service.requests().empty());
}

// ---- device identity ----

// 32 lower-case hexadecimal digits of a version-4, variant-1 UUID.
bool is_uuid4_hex(const std::string& id) {
    // This must come first: the checks of positions 12 and 16 below rely on the length.
    if (id.size() != 32) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    // Without hyphens the groups start at 0, 8, 12, 16 and 20, so the version digit is at 12 and
    // the variant digit at 16. The variant's top two bits are 10, which leaves the digits 8, 9, a
    // and b.
    return id[12] == '4' && std::string("89ab").find(id[16]) != std::string::npos;
}

TEST(DeviceId, NewIdIsUuid4HexOwnerOnlyAndStable) {
    TempDir dir;
    auto b = make_backend(dir);
    // The folder must be absent at this point, so the call below also has to create it.
    ASSERT_FALSE(fs::exists(b->app_support));
    const std::string id = b->_device_id();
    EXPECT_TRUE(is_uuid4_hex(id)) << id;
    EXPECT_EQ(read_text(b->device_id_file()), id);  // no line end
    EXPECT_EQ(file_mode(b->device_id_file()), 0600u);
    EXPECT_EQ(b->_device_id(), id);
    // A second backend over the same folder has no memory of the first, so the equal id must come
    // from the file.
    EXPECT_EQ(make_backend(dir)->_device_id(), id);
}

// Non-blank content is accepted as the id whatever its form; the UUID check applies just to newly
// made ids. Blank content counts as no id, and the new one is written back.
TEST(DeviceId, StoredIdIsStrippedAndEmptyFileRefilled) {
    struct Case {
        const char* content;
        const char* expected;  // nullptr: a new id
    } cases[] = {
        {"abc-not-a-uuid\n", "abc-not-a-uuid"},
        {" \t7f3e\r\n", "7f3e"},
        {"", nullptr},
        {" \n\t", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        TempDir dir;
        auto b = make_backend(dir);
        write_text(b->device_id_file(), c.content);
        const std::string id = b->_device_id();
        if (c.expected != nullptr) {
            EXPECT_EQ(id, c.expected);
            EXPECT_EQ(read_text(b->device_id_file()), c.content);  // left as it was
        } else {
            EXPECT_TRUE(is_uuid4_hex(id)) << id;
            EXPECT_EQ(read_text(b->device_id_file()), id);
        }
    }
}

TEST(DeviceId, UnreadableFileFailsTheCall) {
    TempDir dir;
    auto b = make_backend(dir);
    // An unreadable entry must not be handled like an empty file, which would be given a new id.
    fs::create_directories(b->device_id_file());  // a folder where the file belongs
    EXPECT_THROW(b->_device_id(), std::exception);
}

TEST(DeviceId, DeviceInfo) {
    TempDir dir;
    auto b = make_backend(dir);
    const json info = b->_device_info();
    // Fatal on failure, because the iterator steps below need three entries to stay in range.
    ASSERT_EQ(info.size(), 3u);
    auto it = info.begin();
    EXPECT_EQ(it++.key(), "id");
    EXPECT_EQ(it++.key(), "name");
    EXPECT_EQ(it.key(), "platform");
    EXPECT_EQ(info["id"], b->_device_id());
    const std::string host = platform::computer_name();
    // When the system reports no computer name, the device is called "Mac".
    EXPECT_EQ(info["name"], host.empty() ? "Mac" : host);
    EXPECT_EQ(info["platform"], platform::platform_description());
}

}  // namespace
}  // namespace ostrel::test
