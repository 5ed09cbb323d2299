#pragma once
// The keychain that holds the stored sign-in: one secret item named by
// account AUTH_ACCOUNT and a service. Each platform has one implementation
// file (keychain_libsecret.cpp on Linux); callers see only this interface.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace ostrel {

// The keychain item's account and service.
inline constexpr const char* AUTH_ACCOUNT = "tokens";
inline constexpr const char* AUTH_SERVICE = "app.ostrel.desktop.auth";

// Every keychain operation that has not finished within this time counts as
// failed.
inline constexpr std::chrono::milliseconds KEYCHAIN_TIME_LIMIT{3000};

class Keychain {
public:
    virtual ~Keychain() = default;

    // The item's secret data; nothing when there is no item or the keychain
    // failed (refused, error, time limit).
    virtual std::optional<std::string> find() = 0;

    // Creates the item, or replaces its data; false when that failed.
    virtual bool set(const std::string& secret) = 0;

    // Deletes the item; false when that failed (a missing item included).
    virtual bool erase() = 0;
};

// The platform's keychain item for `service` (the user's default keyring,
// reached through the Secret Service on Linux), each call given up after
// `limit`.
std::shared_ptr<Keychain> make_platform_keychain(const std::string& service = AUTH_SERVICE,
                                                 std::chrono::milliseconds limit = KEYCHAIN_TIME_LIMIT);

}  // namespace ostrel
