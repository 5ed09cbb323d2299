// The sign-in operations against the development account service and
// against a loopback responder with canned replies, through the page's
// operation table.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "account_support.hpp"
#include "webgui/account/account_detail.hpp"
#include "webgui/shell/operations.hpp"

namespace ostrel::test {
namespace {

constexpr const char* PHONE = "13800138000";
constexpr const char* OFFLINE_MESSAGE = "账号服务器暂时连不上，已进入离线可用模式。";
// Tests compare just this beginning, because the rest of the message depends on how the connection
// failed.
constexpr const char* NETWORK_PREFIX = "无法连接账号服务器：";

// Arguments go as a JSON array by position. Braces at the call make that array: {PHONE} becomes a
// list of one text, and {PHONE, "123456"} a list of two.
json call(Backend& b, const std::string& op, json args = json::array()) {
    return call_operation(b, op, args);
}

// Replaces the whole user settings file, so settings from an earlier call are lost unless passed
// again in extra. The user's file wins over OSTREL_AUTH_URL, so the variable needs no clearing
// here. It may be called after the backend is built, since settings are read at each call.
void point_at(Backend& b, const std::string& url, json extra = json::object()) {
    extra["base_url"] = url;
    write_text(b.auth_config(), extra.dump());
}

// Anything but text gives false instead of throwing, so a reply of the wrong shape shows up as a
// failed check. The search with rfind at position 0 can match only at the start.
bool starts_with(const json& v, const std::string& prefix) {
    return v.is_string() && v.get<std::string>().rfind(prefix, 0) == 0;
}

// Asks the development service for a code and signs in with it.
json sign_in(Backend& b) {
    // The service must be running and point_at called before this. The development service returns
    // the code in its reply as dev_code, which stands in for the message to the phone.
    const json sent = call(b, "auth_send_code", {PHONE});
    EXPECT_EQ(sent["_status"], 200) << sent.dump();
    return call(b, "auth_login", {PHONE, sent.value("dev_code", "")});
}

// The stored record, or JSON null when there is none, so that tests can compare it without
// unwrapping an optional.
json stored(Backend& b) { return b._keychain_get().value_or(nullptr); }

// ---- against the development account service ----

enum class Store { File, SecretService };

// googletest finds this by argument-dependent lookup when it prints the parameter, so it has to
// stay in the same namespace as Store.
void PrintTo(Store s, std::ostream* os) { *os << (s == Store::File ? "file" : "secret service"); }

// Runs the same body over both places a record can be kept. A null kc makes the backend use its
// fallback file; otherwise the record goes to the secret service.
class SignIn : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        if (GetParam() == Store::SecretService) {
            REQUIRE_SECRET_SERVICE();
            kc = test_secret_keychain();
            // The secret service lives outside the temporary folder, so a record left by an
            // interrupted run could still be there, and the first status check expects nobody to
            // be logged in.
            kc->erase();
        }
        // Built last, because the backend receives the keychain when it is made.
        b = make_backend(dir, kc);
    }
    void TearDown() override {
        // kc is null in the file runs, and would also be null if SetUp ended before setting it, as
        // googletest calls TearDown even then.
        if (kc) kc->erase();
    }
    // Members are destroyed in reverse order, so the backend goes first and the folder it works in
    // goes last.
    TempDir dir;
    std::shared_ptr<Keychain> kc;
    std::unique_ptr<Backend> b;
};

TEST_P(SignIn, CodeSignInStatusAndSignOut) {
    DevService service;
    point_at(*b, service.url());
    // The whole object is compared: with no record the reply has no error key, since being signed
    // out isn't a failure.
    EXPECT_EQ(call(*b, "auth_status"),
              json({{"required", true}, {"logged_in", false}, {"base_url", service.url()}}));

    const json sent = call(*b, "auth_send_code", {PHONE});
    EXPECT_EQ(sent["ok"], true);
    EXPECT_EQ(sent["_status"], 200);

    // A wrong code: the service's reply reaches the page; nothing is stored.
    const json wrong = call(*b, "auth_login", {PHONE, "000000x"});
    EXPECT_EQ(wrong["_status"], 400);
    EXPECT_TRUE(wrong.contains("error"));
    EXPECT_EQ(b->_keychain_get(), std::nullopt);

    // Taken before signing in, so it is a lower bound for the last_verified time stored by the
    // call.
    const long long before = account::now_seconds();
    const json login = call(*b, "auth_login", {PHONE, sent["dev_code"]});
    ASSERT_EQ(login["ok"], true) << login.dump();
    ASSERT_EQ(login.size(), 2u) << "tokens must not reach the page: " << login.dump();
    const json user = login["user"];
    // The number is masked: the first three and last four digits stay, and the four between become
    // stars.
    EXPECT_EQ(user["phone"], "138****8000");

    const json rec = stored(*b);
    ASSERT_TRUE(rec.is_object());
    std::vector<std::string> keys;
    // The keys are collected in iteration order and compared as a list, so the order in which the
    // record is built is part of the check.
    for (auto& [k, v] : rec.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "expires_at",
                                              "last_verified", "user"}));
    EXPECT_FALSE(account::text_of(rec, "access_token").empty());
    EXPECT_FALSE(account::text_of(rec, "refresh_token").empty());
    EXPECT_GE(rec["last_verified"].get<long long>(), before);
    // 3600 seconds is the token lifetime here. The exact difference needs both fields to come from
    // one clock reading; two readings could fall in different seconds.
    EXPECT_EQ(rec["expires_at"].get<long long>() - rec["last_verified"].get<long long>(), 3600);
    EXPECT_EQ(rec["user"], user);
    if (kc) {
        // The record must be in one place only: with a keychain in use, no token file may be left
        // on disk.
        EXPECT_TRUE(kc->find().has_value());
        EXPECT_FALSE(fs::exists(b->auth_token_file()));
    } else {
        EXPECT_EQ(file_mode(b->auth_token_file()), 0600u);
    }

    EXPECT_EQ(call(*b, "auth_status"),
              json({{"required", true}, {"logged_in", true}, {"user", user}, {"offline", false}}));

    EXPECT_EQ(call(*b, "auth_logout"), json({{"ok", true}}));
    EXPECT_EQ(b->_keychain_get(), std::nullopt);
    EXPECT_FALSE(fs::exists(b->auth_token_file()));
    // The service was told: the refresh token no longer works.
    const json again = b->_auth_request(
        "/auth/refresh", {{"refresh_token", rec["refresh_token"]}, {"device", b->_device_info()}},
        "");
    // rec was copied before signing out, so the old refresh token can still be presented by hand,
    // past the backend's emptied store.
    EXPECT_EQ(again["_status"], 401);
    EXPECT_EQ(call(*b, "auth_status")["logged_in"], false);
}

INSTANTIATE_TEST_SUITE_P(Stores, SignIn, ::testing::Values(Store::File, Store::SecretService),
                         [](const ::testing::TestParamInfo<Store>& p) {
                             // googletest allows only letters, digits and underscores in these
                             // names, so the PrintTo text "secret service" with its space can't be
                             // used.
                             return p.param == Store::File ? "FallbackFile" : "SecretService";
                         });

class DevServiceTest : public ::testing::Test {
protected:
    // Declared before b, whose initialiser uses it.
    TempDir dir;
    std::unique_ptr<Backend> b = make_backend(dir);
};

TEST_F(DevServiceTest, ExpiredAccessTokenIsRenewedOnce) {
    // Access tokens last one second, so the 1300 ms wait below is enough to outlive one.
    DevService service({"--token-ttl", "1"});
    point_at(*b, service.url());
    ASSERT_EQ(sign_in(*b)["ok"], true);
    const json first = stored(*b);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    // A direct request returns the 401 as it is, without renewal. It proves the token has run out,
    // so the success of the status check that follows must come from renewing it.
    const json direct = b->_auth_request("/me", {{"device", b->_device_info()}},
                                         first["access_token"].get<std::string>());
    ASSERT_EQ(direct["_status"], 401) << "the access token should have run out";

    const json status = call(*b, "auth_status");
    EXPECT_EQ(status["logged_in"], true) << status.dump();
    EXPECT_EQ(status["offline"], false);
    const json second = stored(*b);
    // Only the new access token could have been accepted by the second "/me".
    EXPECT_NE(second["access_token"], first["access_token"]);
    // Renewal replaces both tokens. Had the old refresh token been kept in the record, a later
    // renewal could be refused.
    EXPECT_NE(second["refresh_token"], first["refresh_token"]);
    EXPECT_EQ(second["user"], first["user"]);
}

// The two rows reach a failed renewal by different ways: one has nothing to renew with, the other
// has a refresh token the service doesn't know. The page sees the same reply for both.
TEST_F(DevServiceTest, RejectedTokenWithoutRenewalKeepsRecord) {
    DevService service;
    point_at(*b, service.url());
    struct Case {
        const char* name;
        json record;
    } cases[] = {
        {"no refresh token", {{"access_token", "at_unknown"}, {"refresh_token", ""}}},
        {"renewal refused", {{"access_token", "at_unknown"}, {"refresh_token", "rt_unknown"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b->_keychain_set(c.record);
        EXPECT_EQ(call(*b, "auth_status"), json({{"required", true},
                                                 {"logged_in", false},
                                                 {"base_url", service.url()},
                                                 {"error", "访问令牌无效"}}));
        // A refused token makes the status "not logged in" but doesn't erase the record; signing
        // out or deleting the account does that.
        EXPECT_EQ(stored(*b), c.record);
    }
}

TEST_F(DevServiceTest, SignOutWhileServiceIsDown) {
    DevService service;
    point_at(*b, service.url());
    ASSERT_EQ(sign_in(*b)["ok"], true);
    // Stopped after signing in, so there is a record to clear and nobody to tell. The failed
    // request must not keep the user signed in on this computer.
    service.stop();
    EXPECT_EQ(call(*b, "auth_logout"), json({{"ok", true}}));
    EXPECT_EQ(b->_keychain_get(), std::nullopt);
}

TEST_F(DevServiceTest, DeleteAccountRefusedKeepsRecord) {
    DevService service({"--refuse-delete"});
    point_at(*b, service.url());
    ASSERT_EQ(sign_in(*b)["ok"], true);
    const json rec = stored(*b);
    const json reply = call(*b, "auth_delete_account");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["_status"], 403);
    EXPECT_TRUE(reply.contains("error"));
    // The account still exists after a refusal, so the tokens for it must stay.
    EXPECT_EQ(stored(*b), rec);
}

TEST_F(DevServiceTest, DeleteAccount) {
    DevService service;
    point_at(*b, service.url());
    EXPECT_EQ(call(*b, "auth_delete_account"), json({{"error", "还没有登录"}}));
    // A record without an access token counts as not signed in, just like no record at all.
    b->_keychain_set(json::object());
    EXPECT_EQ(call(*b, "auth_delete_account"), json({{"error", "还没有登录"}}));

    ASSERT_EQ(sign_in(*b)["ok"], true);
    // Unlike a sign-in, the service's reply goes to the page with its _status, and the local
    // record is erased after the success.
    EXPECT_EQ(call(*b, "auth_delete_account"), json({{"ok", true}, {"_status", 200}}));
    EXPECT_EQ(b->_keychain_get(), std::nullopt);
    // The account is gone at the service too: a new sign-in makes a new one.
    const json again = sign_in(*b);
    ASSERT_EQ(again["ok"], true);
}

// ---- offline grace ----

TEST(OfflineGrace, DependsOnDaysAndLastConfirmation) {
    const long long day = 86400;
    const json user = {{"name", "张三"}};
    struct Case {
        const char* name;
        // Grace lasts this many days of 86400 seconds after last_verified. The extreme rows guard
        // the multiplication: -106751991167301 days is -9223372036854806400 seconds, just below
        // the 64-bit minimum. Wrapped round, it would be a huge positive number and grant grace,
        // so it has to be held at the limit. At the other end, 1e30 days is held at the maximum
        // and grace stays.
        json offline_days;
        // An offset from the present, added to the clock when the record is built. "just inside"
        // uses -86400 + 60 with one day allowed, which leaves 60 seconds for the test to run.
        json last_verified;  // null: absent
        bool with_user;
        bool grace;
    } cases[] = {
        {"two days of seven", 7, -2 * day, true, true},
        {"eight days of seven", 7, -8 * day, true, false},
        {"just inside", 1, -day + 60, true, true},
        {"no stored user", 7, -2 * day, false, true},
        {"zero days", 0, -60, true, false},
        {"negative days", -3, -60, true, false},
        {"hugely negative days", -106751991167301LL, -60, true, false},
        {"lowest days", std::numeric_limits<long long>::min(), -60, true, false},
        {"days past the end of time", 1e30, -60, true, true},
        {"never confirmed", 7, nullptr, true, false},
    };
    // Fetched once, so that the address written to the settings is the one compared in the reply.
    const std::string dead = dead_url();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto b = make_backend(dir);
        point_at(*b, dead, {{"offline_days", c.offline_days}});
        // expires_at lies far in the past on purpose: grace depends on last_verified and the
        // allowed days, not on the token's own expiry.
        json rec = {{"access_token", "at_1"}, {"refresh_token", "rt_1"}, {"expires_at", 0}};
        if (!c.last_verified.is_null())
            rec["last_verified"] = account::now_seconds() + c.last_verified.get<long long>();
        if (c.with_user) rec["user"] = user;
        b->_keychain_set(rec);

        const json status = call(*b, "auth_status");
        if (c.grace) {
            // Being offline is reported as logged in, with the stored user or an empty object when
            // the record has none, so the page finds a user object in either case.
            EXPECT_EQ(status, json({{"required", true},
                                    {"logged_in", true},
                                    {"user", c.with_user ? user : json::object()},
                                    {"offline", true},
                                    {"message", OFFLINE_MESSAGE}}));
        } else {
            // Once grace is over the connection error is passed on, and its wording varies, so the
            // fields are checked singly.
            EXPECT_EQ(status["logged_in"], false) << status.dump();
            EXPECT_EQ(status["base_url"], dead);
            EXPECT_TRUE(starts_with(status["error"], NETWORK_PREFIX)) << status.dump();
        }
        EXPECT_EQ(stored(*b), rec);  // the record is not changed
    }
}

// ---- against canned replies ----

TEST(ServiceReplies, ReplyForms) {
    // A success status needs an empty body or a JSON object; other bodies, such as a list or
    // invalid UTF-8, are treated like a failed connection. An error status keeps its own JSON
    // object if it has one, and otherwise gets a stock message with the code in it, such as 502.
    struct Case {
        const char* name;
        int status;
        std::string body;
        json expected;  // null: the network error
    } cases[] = {
        {"empty success body", 200, "", {{"_status", 200}}},
        {"success object", 201, R"({"ok": true, "note": "已发送"})",
         {{"ok", true}, {"note", "已发送"}, {"_status", 201}}},
        {"success not JSON", 200, "<html>hello</html>", nullptr},
        {"success JSON list", 200, "[1, 2]", nullptr},
        {"success not UTF-8", 200, "{\"a\": \"\xff\"}", nullptr},
        {"error JSON object", 429, R"({"error": "请求太频繁"})",
         {{"error", "请求太频繁"}, {"_status", 429}}},
        {"error not JSON", 502, "Bad Gateway", {{"error", "账号服务器返回错误：502"}, {"_status", 502}}},
        {"error empty body", 500, "", {{"error", "账号服务器返回错误：500"}, {"_status", 500}}},
        {"error JSON list", 400, "[\"x\"]", {{"error", "账号服务器返回错误：400"}, {"_status", 400}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto b = make_backend(dir);
        // The reply function holds c by reference, which is fine because the responder ends with
        // the loop pass.
        Responder service([&](const SeenRequest&) { return Responder::response(c.status, c.body); });
        point_at(*b, service.url());
        const json reply = call(*b, "auth_send_code", {PHONE});
        if (c.expected.is_null()) {
            // Two keys are error and _network, so this also shows that the 200 is not reported as
            // _status.
            EXPECT_EQ(reply.size(), 2u) << reply.dump();
            EXPECT_TRUE(starts_with(reply["error"], NETWORK_PREFIX)) << reply.dump();
            EXPECT_EQ(reply["_network"], true);
        } else {
            EXPECT_EQ(reply, c.expected);
        }
    }
}

TEST(ServiceReplies, UnreachableService) {
    TempDir dir;
    auto b = make_backend(dir);
    // Three ways to fail before a reply exists: an address that can't be reached, text that isn't
    // an address, and a scheme other than HTTP. The page gets the same form for each.
    for (const std::string& url : {dead_url(), std::string("not a url"), std::string("ftp://127.0.0.1:1")}) {
        SCOPED_TRACE(url);
        point_at(*b, url);
        const json reply = call(*b, "auth_send_code", {PHONE});
        EXPECT_TRUE(starts_with(reply["error"], NETWORK_PREFIX)) << reply.dump();
        // Some detail must follow the fixed beginning, so that the message tells one failure from
        // another.
        EXPECT_GT(reply["error"].get<std::string>().size(), std::string(NETWORK_PREFIX).size());
        EXPECT_EQ(reply["_network"], true);
        EXPECT_FALSE(reply.contains("_status"));
    }
}

TEST(ServiceReplies, NonJsonSuccessGivesOfflineGrace) {
    TempDir dir;
    auto b = make_backend(dir);
    // "OK" isn't JSON, so despite the status 200 this counts as a network error and takes the same
    // path as an unreachable service.
    Responder service([](const SeenRequest&) { return Responder::response(200, "OK"); });
    point_at(*b, service.url());
    b->_keychain_set({{"access_token", "at_1"},
                      {"refresh_token", "rt_1"},
                      {"last_verified", account::now_seconds() - 86400},
                      {"user", {{"name", "n"}}}});
    const json status = call(*b, "auth_status");
    EXPECT_EQ(status["offline"], true) << status.dump();
    EXPECT_EQ(status["user"], json({{"name", "n"}}));
}

TEST(ServiceReplies, MeWithoutUserOrErrorIsExpired) {
    TempDir dir;
    auto b = make_backend(dir);
    // A valid object, so this isn't a network error and gives no grace, but it names no user
    // either. The status check then supplies its own "please sign in again" message.
    Responder service([](const SeenRequest&) { return Responder::response(200, R"({"ok": true})"); });
    point_at(*b, service.url());
    const json rec = {{"access_token", "at_1"}, {"refresh_token", "rt_1"}};
    b->_keychain_set(rec);
    EXPECT_EQ(call(*b, "auth_status"), json({{"required", true},
                                             {"logged_in", false},
                                             {"base_url", service.url()},
                                             {"error", "登录已失效，请重新登录"}}));
    EXPECT_EQ(stored(*b), rec);
}

TEST(ServiceReplies, RequestForm) {
    TempDir dir;
    auto b = make_backend(dir);
    Responder service([](const SeenRequest&) { return Responder::response(200, "{}"); });
    // Proxy settings of the environment are ignored.
    EnvVar p1("http_proxy", "http://127.0.0.1:9"), p2("HTTP_PROXY", "http://127.0.0.1:9"),
        p3("ALL_PROXY", "http://127.0.0.1:9");
    // The trailing slashes go but the path part stays: "/api//" becomes "/api", and the request
    // goes to "/api/auth/send-code".
    point_at(*b, service.url() + "/api//");
    // Full-width digits and a space show that the number is passed on as typed, neither converted
    // nor checked on this side.
    call(*b, "auth_send_code", {"１３８ 测试"});
    // Stored between the two calls, so the code request goes out without a token and the status
    // check with one.
    b->_keychain_set({{"access_token", "at_x"}, {"refresh_token", "rt_x"}});
    call(*b, "auth_status");

    const auto seen = service.requests();
    // Exactly two: the "{}" answer to "/me" names no user, but with status 200 it doesn't start a
    // renewal, although a refresh token is stored.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/auth/send-code");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("accept"), "application/json");
    EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
    EXPECT_EQ(seen[0].body, "{\"phone\":\"１３８ 测试\"}");  // UTF-8, not escaped

    EXPECT_EQ(seen[1].path, "/api/me");
    EXPECT_EQ(seen[1].header("authorization"), "Bearer at_x");
    EXPECT_EQ(json::parse(seen[1].body), json({{"device", b->_device_info()}}));
}

// "/me" answers 401 for the old token; the renewal's new token goes out in
// the second "/me", and there is no third.
TEST(ServiceReplies, RenewalSendsNewTokenOnce) {
    struct Case {
        const char* name;
        bool second_me_accepts;
    } cases[] = {{"accepted", true}, {"rejected again", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto b = make_backend(dir);
        // Answers by path and token instead of by counting calls. The old token falls through to
        // the 401 at the end, and so does the new one in the "rejected again" row.
        Responder service([&](const SeenRequest& r) {
            if (r.path == "/auth/refresh")
                return Responder::response(
                    200, R"({"access_token": "at_new", "refresh_token": "rt_new", "expires_in": 60,
                             "user": {"name": "old"}})");
            if (r.header("authorization") == "Bearer at_new" && c.second_me_accepts)
                return Responder::response(200, R"({"user": {"name": "new"}})");
            return Responder::response(401, R"({"error": "令牌过期"})");
        });
        point_at(*b, service.url());
        b->_keychain_set({{"access_token", "at_old"}, {"refresh_token", "rt_old"}});

        const json status = call(*b, "auth_status");
        const auto seen = service.requests();
        // Fatal on failure, since the checks below index three entries. The sequence is "/me",
        // "/auth/refresh", "/me".
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].header("authorization"), "Bearer at_old");
        EXPECT_EQ(seen[1].path, "/auth/refresh");
        // The renewal is authorised by the refresh token in its body, so the rejected access token
        // isn't sent along.
        EXPECT_EQ(seen[1].header("authorization"), std::nullopt);
        EXPECT_EQ(json::parse(seen[1].body),
                  json({{"refresh_token", "rt_old"}, {"device", b->_device_info()}}));
        EXPECT_EQ(seen[2].path, "/me");
        EXPECT_EQ(seen[2].header("authorization"), "Bearer at_new");

        const json rec = stored(*b);
        // The renewed tokens are stored even when the second "/me" is refused, so they aren't lost
        // with that failure.
        EXPECT_EQ(rec["access_token"], "at_new");
        if (c.second_me_accepts) {
            EXPECT_EQ(status, json({{"required", true},
                                    {"logged_in", true},
                                    {"user", {{"name", "new"}}},
                                    {"offline", false}}));
            // The renewal reply named the user "old" and "/me" named "new"; the later answer from
            // "/me" is the one kept and shown.
            EXPECT_EQ(rec["user"], json({{"name", "new"}}));
        } else {
            EXPECT_EQ(status["logged_in"], false);
            EXPECT_EQ(status["error"], "令牌过期");
        }
    }
}

// The latest time a signed 64-bit count of seconds can hold. In the table below it also marks the
// rows whose expiry must be held at this limit.
constexpr long long LATEST = std::numeric_limits<long long>::max();

TEST(ServiceReplies, SignInReplies) {
    struct Case {
        const char* name;
        std::string body;
        json page;             // what the page gets
        // An absent or zero lifetime in the reply gives 3600, 99.9 is cut to 99, and the text
        // "300" is read as 300. 1e19 arrives as a floating-point number; 10^19 written out fits an
        // unsigned 64-bit integer but not a signed one, where it would turn into a negative
        // lifetime. Both exceed the limit of about 9.22e18.
        long long expires_in;  // stored expires_at - last_verified; 0: nothing stored
        json user;
    } cases[] = {
        {"no access token", R"({"ok": true})", {{"ok", true}, {"_status", 200}}, 0, nullptr},
        {"empty access token", R"({"access_token": "", "user": {"id": 1}})",
         {{"access_token", ""}, {"user", {{"id", 1}}}, {"_status", 200}}, 0, nullptr},
        {"full", R"({"access_token": "a", "refresh_token": "r", "expires_in": 120, "user": {"id": 1}})",
         {{"ok", true}, {"user", {{"id", 1}}}}, 120, {{"id", 1}}},
        {"expires_in absent, no user", R"({"access_token": "a"})",
         {{"ok", true}, {"user", json::object()}}, 3600, json::object()},
        {"expires_in 0", R"({"access_token": "a", "expires_in": 0})",
         {{"ok", true}, {"user", json::object()}}, 3600, json::object()},
        {"expires_in 99.9", R"({"access_token": "a", "expires_in": 99.9})",
         {{"ok", true}, {"user", json::object()}}, 99, json::object()},
        {"expires_in text", R"({"access_token": "a", "expires_in": "300"})",
         {{"ok", true}, {"user", json::object()}}, 300, json::object()},
        // Lifetimes past the end of time are held there.
        {"expires_in 1e19", R"({"access_token": "a", "expires_in": 1e19})",
         {{"ok", true}, {"user", json::object()}}, LATEST, json::object()},
        {"expires_in 10^19", R"({"access_token": "a", "expires_in": 10000000000000000000})",
         {{"ok", true}, {"user", json::object()}}, LATEST, json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto b = make_backend(dir);
        Responder service([&](const SeenRequest&) { return Responder::response(200, c.body); });
        point_at(*b, service.url());
        // Without a usable access token the service's reply reaches the page as it came, with
        // _status added. With one, the page gets just ok and the user, and the tokens stay behind
        // in the store.
        EXPECT_EQ(call(*b, "auth_login", {PHONE, "123456"}), c.page);
        const auto rec = b->_keychain_get();
        if (c.expires_in == 0) {
            EXPECT_EQ(rec, std::nullopt);
            continue;
        }
        ASSERT_TRUE(rec);
        // Rows held at the limit are compared by the expiry itself: the difference would be LATEST
        // minus the present time, which isn't a fixed number.
        if (c.expires_in == LATEST)
            EXPECT_EQ((*rec)["expires_at"].get<long long>(), LATEST);
        else
            EXPECT_EQ((*rec)["expires_at"].get<long long>() - (*rec)["last_verified"].get<long long>(),
                      c.expires_in);
        // Only the "full" row has "r" in quotes in its body. The others send no refresh token, and
        // the record then holds empty text instead of lacking the key.
        EXPECT_EQ((*rec)["refresh_token"], c.body.find("\"r\"") != std::string::npos ? "r" : "");
        EXPECT_EQ((*rec)["user"], c.user);
        const auto seen = service.requests();
        // One request means that signing in relies on the user in its own reply and doesn't ask
        // "/me" as well.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(json::parse(seen[0].body),
                  json({{"phone", PHONE}, {"code", "123456"}, {"device", b->_device_info()}}));
    }
}

TEST(ServiceReplies, SignOutSendsStoredTokensUnchanged) {
    TempDir dir;
    auto b = make_backend(dir);
    // An error status shows that the answer to a sign-out has no effect: the page still gets ok
    // and the record is still erased.
    Responder service([](const SeenRequest&) { return Responder::response(500, "oops"); });
    point_at(*b, service.url());
    b->_keychain_set({{"access_token", "at_x"}, {"refresh_token", "rt_x"}});
    EXPECT_EQ(call(*b, "auth_logout"), json({{"ok", true}}));
    EXPECT_EQ(b->_keychain_get(), std::nullopt);
    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/auth/logout");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer at_x");
    // Just the refresh token goes in the body; unlike a renewal, a sign-out carries no device
    // details.
    EXPECT_EQ(json::parse(seen[0].body), json({{"refresh_token", "rt_x"}}));

    // Without a refresh token nothing is sent, and the store is still cleared.
    b->_keychain_set({{"access_token", "at_y"}});
    EXPECT_EQ(call(*b, "auth_logout"), json({{"ok", true}}));
    // The count still includes the first sign-out, so 1 means that the second one added nothing.
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(b->_keychain_get(), std::nullopt);
}

}  // namespace
}  // namespace ostrel::test
