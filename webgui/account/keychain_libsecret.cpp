// The keychain on Linux: one item in the user's default keyring, reached
// through the Secret Service (libsecret), found by its two attributes
// "account" and "service".
//
// A Secret Service can block for 25 s or for ever (a keyring that wants a
// password dialog, a service that never answers), so every call runs on a
// helper thread of its own with its own GCancellable. The caller waits at
// most the time limit; then it cancels the call and counts it as failed. A
// call given up on is kept until it has wound down and is joined later, at
// the latest when the keychain is destroyed.
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "webgui/account/keychain.hpp"

namespace ostrel {

namespace {

// Items are matched by their two attributes only, whatever schema name wrote
// them, as a generic-password item is matched by account and service.
const SecretSchema* tokens_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "app.ostrel.desktop.Tokens";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0].name = "account";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "service";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// The state of one call, shared by the caller and the helper thread.
struct Call {
    Call() : cancellable(g_cancellable_new()) {}
    ~Call() { g_object_unref(cancellable); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::optional<std::string> value;
};

void clear_error(GError* err) {
    if (err != nullptr) g_error_free(err);
}

class SecretServiceKeychain final : public Keychain {
public:
    SecretServiceKeychain(std::string service, std::chrono::milliseconds limit)
        : service_(std::move(service)), limit_(limit) {}

    ~SecretServiceKeychain() override {
        std::lock_guard lock(late_m_);
        for (auto& [thread, call] : late_) {
            g_cancellable_cancel(call->cancellable);
            thread.join();
        }
    }

    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    std::optional<std::string> find() override {
        auto call = run([service = service_](Call& c) {
            GError* err = nullptr;
            gchar* data = secret_password_lookup_sync(tokens_schema(), c.cancellable, &err,
                                                      "account", AUTH_ACCOUNT, "service",
                                                      service.c_str(), nullptr);
            clear_error(err);
            if (data != nullptr) {
                c.value = std::string(data);
                secret_password_free(data);
                c.ok = true;
            }
        });
        if (!call || !call->ok) return std::nullopt;
        return std::move(call->value);
    }

    bool set(const std::string& secret) override {
        auto call = run([service = service_, secret](Call& c) {
            GError* err = nullptr;
            c.ok = secret_password_store_sync(tokens_schema(), SECRET_COLLECTION_DEFAULT,
                                              "Ostrel sign-in", secret.c_str(), c.cancellable,
                                              &err, "account", AUTH_ACCOUNT, "service",
                                              service.c_str(), nullptr) != FALSE &&
                   err == nullptr;
            clear_error(err);
        });
        return call && call->ok;
    }

    bool erase() override {
        auto call = run([service = service_](Call& c) {
            GError* err = nullptr;
            c.ok = secret_password_clear_sync(tokens_schema(), c.cancellable, &err, "account",
                                              AUTH_ACCOUNT, "service", service.c_str(),
                                              nullptr) != FALSE &&
                   err == nullptr;
            clear_error(err);
        });
        return call && call->ok;
    }

private:
    // Runs `op` on a helper thread and waits for it at most the time limit.
    // Gives the finished call, or nothing when it was given up on.
    std::shared_ptr<Call> run(std::function<void(Call&)> op) {
        reap();
        auto call = std::make_shared<Call>();
        std::thread thread;
        try {
            thread = std::thread([call, op = std::move(op)] {
                op(*call);
                std::lock_guard lock(call->m);
                call->done = true;
                call->cv.notify_all();
            });
        } catch (const std::system_error&) {
            return nullptr;
        }
        bool finished;
        {
            std::unique_lock lock(call->m);
            finished = call->cv.wait_for(lock, limit_, [&] { return call->done; });
        }
        if (finished) {
            thread.join();
            return call;
        }
        g_cancellable_cancel(call->cancellable);
        std::lock_guard lock(late_m_);
        late_.emplace_back(std::move(thread), call);
        return nullptr;
    }

    // Joins the calls given up on earlier that have wound down since.
    void reap() {
        std::lock_guard late_lock(late_m_);
        for (auto it = late_.begin(); it != late_.end();) {
            bool done;
            {
                std::lock_guard lock(it->second->m);
                done = it->second->done;
            }
            if (done) {
                it->first.join();
                it = late_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::string service_;
    std::chrono::milliseconds limit_;
    std::mutex late_m_;
    std::vector<std::pair<std::thread, std::shared_ptr<Call>>> late_;
};

}  // namespace

std::shared_ptr<Keychain> make_platform_keychain(const std::string& service,
                                                 std::chrono::milliseconds limit) {
    return std::make_shared<SecretServiceKeychain>(service, limit);
}

}  // namespace ostrel
