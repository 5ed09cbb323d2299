// One request to the account service: JSON over HTTP POST with libcurl, the
// reply read into a ServiceReply.
#include <curl/curl.h>

#include <cstdio>

#include <memory>
#include <mutex>
#include <string>

#include "webgui/account/account_detail.hpp"
#include "webgui/shell/backend.hpp"

namespace ostrel {

namespace {

constexpr long TIME_LIMIT_SECONDS = 8;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

json network_error(const std::string& reason) {
    json r = error_record("无法连接账号服务器：" + reason);
    r["_network"] = true;
    return r;
}

// Why the service could not be reached, in plain words, with the address
// tried and where it is set; the HTTP client's own text goes to the log.
std::string unreachable_reason(CURLcode rc, const std::string& base, const fs::path& settings_file,
                               const char* detail) {
    std::string what;
    switch (rc) {
        case CURLE_COULDNT_CONNECT: what = "服务器拒绝了连接或没有在运行"; break;
        case CURLE_COULDNT_RESOLVE_HOST: what = "找不到这个服务器地址，可能是地址写错了或网络没有连上"; break;
        case CURLE_OPERATION_TIMEDOUT: what = "等待服务器回应超时"; break;
        case CURLE_URL_MALFORMAT: case CURLE_UNSUPPORTED_PROTOCOL: what = "服务器地址的格式不对"; break;
        case CURLE_SSL_CONNECT_ERROR: case CURLE_PEER_FAILED_VERIFICATION: what = "与服务器的安全连接没有建立起来"; break;
        default: what = "网络连接出了问题"; break;
    }
    std::fprintf(stderr, "ostrel: account service %s: %s\n", base.c_str(), detail);
    return what + "（地址：" + base + "）。请检查网络后重试；如果地址不对，可以在 " + settings_file.string() +
           " 里修改 base_url，或用环境变量 OSTREL_AUTH_URL 指定。";
}

// A reply body as a JSON object: nothing, with the reason in `why`, when it
// is not UTF-8, not JSON or not an object.
std::optional<json> body_object(const std::string& body, std::string& why) {
    if (!account::valid_utf8(body)) {
        why = "reply is not valid UTF-8";
        return std::nullopt;
    }
    try {
        json v = json::parse(body);
        if (v.is_object()) return v;
        why = "reply is not a JSON object";
    } catch (const json::parse_error& e) {
        why = e.what();
    }
    return std::nullopt;
}

}  // namespace

json Backend::_auth_request(const std::string& path, const json& body,
                            const std::string& access_token) {
    const json settings = _auth_settings();
    const std::string base = settings["base_url"].get<std::string>();
    if (base.empty()) return error_record("账号服务器地址未配置");

    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return network_error("cannot start the HTTP client");

    const std::string url = base + path;
    const std::string payload = (body.is_null() ? json::object() : body).dump();
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&headers](const std::string& h) {
        curl_slist* l = curl_slist_append(headers.get(), h.c_str());
        if (l != nullptr) {
            (void)headers.release();
            headers.reset(l);
        }
    };
    add_header("Content-Type: application/json");
    add_header("Accept: application/json");
    if (!access_token.empty()) add_header("Authorization: Bearer " + access_token);
    add_header("Expect:");  // send the body at once, without waiting for 100 Continue

    std::string reply_body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Proxy settings of the system and the environment are ignored.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // 8 s to connect and 8 s for each wait for data.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, TIME_LIMIT_SECONDS);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, TIME_LIMIT_SECONDS);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply_body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK)
        return network_error(unreachable_reason(rc, base, auth_config(), errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    std::string why;
    if (status >= 200 && status <= 299) {
        json reply = json::object();
        if (!reply_body.empty()) {
            auto parsed = body_object(reply_body, why);
            if (!parsed) return network_error(why);
            reply = std::move(*parsed);
        }
        reply["_status"] = status;
        return reply;
    }
    // Any other status: the service's own JSON object, else a record naming
    // the status.
    auto parsed = body_object(reply_body, why);
    json reply = parsed ? std::move(*parsed)
                        : error_record("账号服务器返回错误：" + std::to_string(status));
    reply["_status"] = status;
    return reply;
}

}  // namespace ostrel
