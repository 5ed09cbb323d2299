// The page's sign-in operations: status check with one renewal and the
// offline grace, verification code, sign-in, sign-out, account deletion.
// The page table holds the account lock around each of them.
#include <limits>
#include <stdexcept>

#include "webgui/account/account_detail.hpp"
#include "webgui/shell/backend.hpp"

namespace ostrel {

namespace {

// Checks, starts, renews and ends a sign-in by sending JSON to the account service and keeping the
// outcome in the token store. The stored record, with both tokens, the user and the time of the
// last confirmed check, is the state these operations share. Sign-in and renewal write it whole
// through _save_auth_response, the status check reads it and brings its user and time up to date,
// and sign-out and account deletion remove it. Reading the record and writing it back are separate
// steps, so two of these calls must not overlap.
constexpr const char* OFFLINE_MESSAGE = "账号服务器暂时连不上，已进入离线可用模式。";
constexpr const char* EXPIRED_MESSAGE = "登录已失效，请重新登录";
constexpr long long DEFAULT_EXPIRES_IN = 3600;
constexpr long long DAY_SECONDS = 86400;

// a + b and a * b held at the ends of the range instead of overflowing.
long long saturated_sum(long long a, long long b) {
    // A sum overflows only when both numbers have the same sign, so the sign of b alone tells
    // which end was passed.
    long long r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
}

long long saturated_product(long long a, long long b) {
    long long r;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    // Overflow rules out a zero factor, so equal signs mean the top end: 200000000000000 days
    // times 86400 is about 1.7e19, above the limit of about 9.2e18, and gives the maximum.
    return (a > 0) == (b > 0) ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
}

// record[key] when the record is an object holding it, else null.
json member(const json& record, const char* key) {
    if (!record.is_object()) return nullptr;
    auto it = record.find(key);
    return it == record.end() ? json(nullptr) : *it;
}

// record[key] when it is there and true in the Python sense, else {}.
json record_or_empty(const json& record, const char* key) {
    // Only truthiness is tested, so a non-empty value that is no object comes back as it is.
    json v = member(record, key);
    return truthy(v) ? v : json::object();
}

}  // namespace

void Backend::_save_auth_response(const json& reply) {
    const long long now = account::now_seconds();
    long long expires_in = account::whole_number(member(reply, "expires_in")).value_or(0);
    // A lifetime that is missing, zero or no whole number counts as 3600 seconds. A reply with
    // 7200 at time 1000 gives expires_at 8200.
    if (expires_in == 0) expires_in = DEFAULT_EXPIRES_IN;
    json record = json::object();
    record["access_token"] = account::text_of(reply, "access_token");
    record["refresh_token"] = account::text_of(reply, "refresh_token");
    record["expires_at"] = saturated_sum(now, expires_in);
    record["last_verified"] = now;
    record["user"] = record_or_empty(reply, "user");
    _keychain_set(record);
}

json Backend::_refresh_auth(const json& record) {
    json body = json::object();
    body["refresh_token"] = account::text_of(record, "refresh_token");
    body["device"] = _device_info();
    const json reply = _auth_request("/auth/refresh", body, "");
    // Without a new access token nothing is saved and the old record goes back, so the caller's
    // second /me request uses the old token and its reply decides.
    if (account::text_of(reply, "access_token").empty()) return record;
    _save_auth_response(reply);
    return _keychain_get().value_or(json::object());
}

json Backend::auth_status() {
    const json settings = _auth_settings();
    if (!truthy(settings["required"])) return json{{"required", false}, {"logged_in", true}};

    auto signed_out = [&settings] {
        return json{{"required", true}, {"logged_in", false}, {"base_url", settings["base_url"]}};
    };
    json record = _keychain_get().value_or(nullptr);
    if (account::text_of(record, "access_token").empty()) return signed_out();

    json reply = _auth_request("/me", json{{"device", _device_info()}},
                               account::text_of(record, "access_token"));
    // One renewal, not a loop: whatever the second /me request answers, even another 401, goes on
    // to the checks below.
    if (member(reply, "_status") == 401 && !account::text_of(record, "refresh_token").empty()) {
        record = _refresh_auth(record);
        reply = _auth_request("/me", json{{"device", _device_info()}},
                              account::text_of(record, "access_token"));
    }

    const json user = member(reply, "user");
    // The user in the reply is what confirms the sign-in, not the status number. Storing
    // last_verified here starts the offline grace anew.
    if (truthy(user)) {
        if (!record.is_object()) record = json::object();
        record["user"] = user;
        record["last_verified"] = account::now_seconds();
        _keychain_set(record);
        return json{{"required", true}, {"logged_in", true}, {"user", user}, {"offline", false}};
    }

    if (reply.contains("_network")) {
        const long long days = settings["offline_days"].get<long long>();
        const long long grace = saturated_product(days, DAY_SECONDS);  // negative days give no grace
        const long long last = account::whole_number(member(record, "last_verified")).value_or(0);
        const long long now = account::now_seconds();
        // With 7 days grace is 604800 seconds: a check confirmed exactly that long ago still
        // counts, one second more does not. Testing grace > 0 first also keeps -grace from
        // negating the lowest long long. A last of 0 means no confirmed check is on record.
        if (grace > 0 && last != 0 && last >= saturated_sum(now, -grace)) {
            return json{{"required", true},
                        {"logged_in", true},
                        {"user", record_or_empty(record, "user")},
                        {"offline", true},
                        {"message", OFFLINE_MESSAGE}};
        }
    }

    // The stored record is left in place, so a later check can still succeed with it.
    json status = signed_out();
    status["error"] = reply.contains("error") ? reply["error"] : json(EXPIRED_MESSAGE);
    return status;
}

json Backend::auth_send_code(const json& phone) {
    return _auth_request("/auth/send-code", json{{"phone", phone}}, "");
}

json Backend::auth_login(const json& phone, const json& code) {
    json body = json::object();
    body["phone"] = phone;
    body["code"] = code;
    body["device"] = _device_info();
    const json reply = _auth_request("/auth/login", body, "");
    // A reply without an access token goes back unchanged and nothing is saved. After a success
    // the page gets the user but not the tokens.
    if (account::text_of(reply, "access_token").empty()) return reply;
    _save_auth_response(reply);
    return json{{"ok", true}, {"user", record_or_empty(reply, "user")}};
}

json Backend::auth_logout() {
    const json record = _keychain_get().value_or(nullptr);
    const std::string refresh = account::text_of(record, "refresh_token");
    if (!refresh.empty()) {
        // The service's answer is not looked at: signing out always ends
        // signed out, even when the request cannot be made at all.
        try {
            (void)_auth_request("/auth/logout", json{{"refresh_token", refresh}},
                                account::text_of(record, "access_token"));
        } catch (const std::exception&) {
        }
    }
    // Stands outside the try, so a fallback file that cannot be removed ends the call with an
    // exception instead of ok.
    _keychain_delete();
    return ok_record();
}

json Backend::auth_delete_account() {
    const json record = _keychain_get().value_or(nullptr);
    if (!record.is_object() || record.empty()) return error_record("还没有登录");
    const json reply = _auth_request("/auth/delete-account", json{{"device", _device_info()}},
                                     account::text_of(record, "access_token"));
    // The local sign-in goes only once the service confirms; after another answer it stays, so the
    // user can try again.
    if (truthy(member(reply, "ok"))) _keychain_delete();
    return reply;
}

}  // namespace ostrel
